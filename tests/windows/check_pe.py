#!/usr/bin/python3
"""Export and import tables of the Windows artifacts (x86_64-w64-mingw32-objdump -p).

    check_pe.py OBJDUMP NM OUTDIR LINUX_MODULE LINUX_LIBRARY

- Quintarel.mexw64 exports exactly the names the Linux module (Quintarel.mex) exports, and
  quintarel.dll exactly those of libquintarel.so;
- the module imports from libmx.dll and libmex.dll only documented C MX/MEX functions, and
  otherwise only Windows' own KERNEL32.dll and the C run-time msvcrt.dll;
- quintarel.dll and quintarel.exe need nothing but KERNEL32.dll and msvcrt.dll (the C++,
  OpenMP, thread and Fortran run-times are linked in statically).
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# The documented C MX and MEX functions (MATLAB's C Matrix API and C MEX API); the module may
# import any of them, under its plain name or its 64-bit-size ("_730") entry point.
DOCUMENTED = {
    "libmx.dll": set("""
        mxAddField mxArrayToString mxArrayToUTF8String mxCalcSingleSubscript mxCalloc mxCreateCellArray
        mxCreateCellMatrix mxCreateCharArray mxCreateCharMatrixFromStrings mxCreateDoubleMatrix
        mxCreateDoubleScalar mxCreateLogicalArray mxCreateLogicalMatrix mxCreateLogicalScalar
        mxCreateNumericArray mxCreateNumericMatrix mxCreateSparse mxCreateSparseLogicalMatrix mxCreateString
        mxCreateStructArray mxCreateStructMatrix mxCreateUninitNumericArray mxCreateUninitNumericMatrix
        mxDestroyArray mxDuplicateArray mxFree mxGetCell mxGetChars mxGetClassID mxGetClassName mxGetData
        mxGetDimensions mxGetElementSize mxGetEps mxGetField mxGetFieldByNumber mxGetFieldNameByNumber
        mxGetFieldNumber mxGetInf mxGetIr mxGetJc mxGetLogicals mxGetM mxGetN mxGetNaN mxGetNumberOfDimensions
        mxGetNumberOfElements mxGetNumberOfFields mxGetNzmax mxGetPi mxGetPr mxGetScalar mxGetString
        mxIsCell mxIsChar mxIsClass mxIsComplex mxIsDouble mxIsEmpty mxIsFinite mxIsInf mxIsInt16 mxIsInt32
        mxIsInt64 mxIsInt8 mxIsLogical mxIsLogicalScalar mxIsLogicalScalarTrue mxIsNaN mxIsNumeric mxIsScalar
        mxIsSingle mxIsSparse mxIsStruct mxIsUint16 mxIsUint32 mxIsUint64 mxIsUint8 mxMalloc mxRealloc
        mxRemoveField mxSetCell mxSetData mxSetDimensions mxSetField mxSetFieldByNumber mxSetIr mxSetJc
        mxSetM mxSetN mxSetNzmax mxSetPi mxSetPr""".split()),
    "libmex.dll": set("""
        mexAtExit mexCallMATLAB mexCallMATLABWithTrap mexErrMsgIdAndTxt mexErrMsgTxt mexEvalString
        mexEvalStringWithTrap mexFunctionName mexGet mexGetVariable mexGetVariablePtr mexIsLocked mexLock
        mexMakeArrayPersistent mexMakeMemoryPersistent mexPrintf mexPutVariable mexSet mexSetTrapFlag
        mexUnlock mexWarnMsgIdAndTxt mexWarnMsgTxt""".split()),
}
# ELF-only names of a shared object, and C++ template statics that a PE file keeps local.
ELF_ONLY = re.compile(r"^(_edata|_end|__bss_start|_init|_fini|_Z.*)$")


def objdump(tool, path):
    return subprocess.run([tool, "-p", path], check=True, stdout=subprocess.PIPE, text=True).stdout


def exports(text):
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return set()
    names = set()
    for line in table[1].splitlines()[1:]:
        match = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
        if not match:
            break
        names.add(match.group(1))
    return names


def imports(text):
    """{dll name (lower case): {function names}}"""
    result, current = {}, None
    for line in text.splitlines():
        match = re.match(r"\s*DLL Name: (\S+)", line)
        if match:
            current = match.group(1).lower()
            result[current] = set()
            continue
        match = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if current and match:
            result[current].add(match.group(1))
        elif current and not line.strip():
            current = None
    return result


def elf_exports(nm, path):
    out = subprocess.run([nm, "-D", "--defined-only", path], check=True, stdout=subprocess.PIPE, text=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    return {name for name in names if not ELF_ONLY.match(name)}


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    tool, nm, out, linux_module, linux_library = sys.argv[1:]
    problems = []

    module = objdump(tool, f"{out}/Quintarel.mexw64")
    library = objdump(tool, f"{out}/quintarel.dll")
    program = objdump(tool, f"{out}/quintarel.exe")

    for label, text, reference in (("Quintarel.mexw64", module, elf_exports(nm, linux_module)),
                                   ("quintarel.dll", library, elf_exports(nm, linux_library))):
        names = exports(text)
        if "Quintarel" not in names:
            problems.append(f"{label} exports no Quintarel")
        if names != reference:
            problems.append(f"{label} exports {sorted(names - reference)} beyond and lacks {sorted(reference - names)} "
                            "of the Linux build's names")
    if "mexFunction" not in exports(module):
        problems.append("Quintarel.mexw64 exports no mexFunction")

    module_imports = imports(module)
    for dll, functions in sorted(module_imports.items()):
        if dll in DOCUMENTED:
            undocumented = {f for f in functions if re.sub(r"_730$", "", f) not in DOCUMENTED[dll]}
            if undocumented:
                problems.append(f"Quintarel.mexw64 imports undocumented {dll} functions {sorted(undocumented)}")
        elif dll not in SYSTEM_DLLS:
            problems.append(f"Quintarel.mexw64 imports from {dll}")
    for dll in DOCUMENTED:
        if dll not in module_imports:
            problems.append(f"Quintarel.mexw64 imports nothing from {dll}")
    for label, text in (("quintarel.dll", library), ("quintarel.exe", program)):
        extra = set(imports(text)) - SYSTEM_DLLS
        if extra:
            problems.append(f"{label} needs {sorted(extra)} beside Windows' own DLLs")

    for label, text in (("Quintarel.mexw64", module), ("quintarel.dll", library), ("quintarel.exe", program)):
        print(f"{label}: {len(exports(text))} exports; imports from "
              + ", ".join(f"{dll} ({len(functions)})" for dll, functions in sorted(imports(text).items())))
    for problem in problems:
        print("FAILED " + problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
