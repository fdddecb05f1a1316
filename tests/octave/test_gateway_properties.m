% The module's exports beside mexFunction: the properties record with its resolved-functions
% record, the API-version query, and the exported names.
module = which('Quintarel');
assert(~isempty(module) && exist(module, 'file') > 0, 'Quintarel.mex not on the path');

exports = {'mexFunction', 'emlrtMexFcnProperties', 'mexfilerequiredapiversion', ...
           'emlrtGetRootTLSGlobal', 'emlrtLockerFunction', 'Quintarel_initialize', ...
           'Quintarel_terminate', 'Quintarel_atexit', 'Quintarel', 'emxInit_real_T', ...
           'emxEnsureCapacity_real_T', 'emxFree_real_T', 'emxInit_creal_T', 'emxFree_boolean_T'};
found = quintarel_probe(module, 'exports', exports);
assert(all(found), 'not exported: %s', strjoin(exports(~found), ', '));
assert(~any(quintarel_probe(module, 'exports', {'readInputs', 'storeResults'})));

% API version: fixed values, whatever the references held.
for start = [0 0; 7 9; 4294967295 1]'
  words = quintarel_probe(module, 'apiversion', start(1), start(2));
  assert(isa(words, 'uint32') && isequal(double(words), [131466 134217728]));
end

p = quintarel_probe(module, 'properties');
assert(isstruct(p) && isequal(size(p), [1 1]));
assert(isequal(fieldnames(p), {'Version'; 'ResolvedFunctions'; 'EntryPoints'; 'CoverageInfo'}));
assert(strcmp(p.Version, '9.4.0.949201 (R2018a) Update 6'));
assert(isempty(p.CoverageInfo));

e = p.EntryPoints;
assert(isequal(size(e), [1 1]));
assert(isequal(fieldnames(e), {'Name'; 'NumberOfInputs'; 'NumberOfOutputs'; 'ConstantInputs'; ...
                               'FullPath'; 'TimeStamp'}));
assert(strcmp(e.Name, 'Quintarel'));
assert(isa(e.NumberOfInputs, 'double') && e.NumberOfInputs == 27);
assert(isa(e.NumberOfOutputs, 'double') && e.NumberOfOutputs == 16);
assert(islogical(e.ConstantInputs) && isequal(size(e.ConstantInputs), [1 27]) && ~any(e.ConstantInputs));
here = fileparts(mfilename('fullpath'));
kernel_source = canonicalize_file_name(fullfile(here, '..', '..', 'boundary', 'quintarel.cpp'));
assert(strcmp(e.FullPath, kernel_source), e.FullPath);
% The build time as a serial day number: after the module's sources existed, not in the future.
assert(isa(e.TimeStamp, 'double') && e.TimeStamp > datenum(2024, 1, 1) && e.TimeStamp <= now() + 1);

r = p.ResolvedFunctions;
assert(isequal(fieldnames(r), {'context'; 'lineNumber'; 'name'; 'dominantType'; 'resolved'; ...
                               'fileTimeLo'; 'fileTimeHi'; 'mFileTimeLo'; 'mFileTimeHi'; ...
                               'FileCheckSum'; 'rhs'; 'lhs'}));
assert(numel(r) > 20);
% Every element points at real calls: the named function is called on each recorded line of
% the context, and the library file it resolved to exists with the recorded time stamp.
for k = 1:numel(r)
  f = r(k);
  assert(exist(f.context, 'file') == 2, f.context);
  assert(exist(f.resolved, 'file') == 2, f.resolved);
  assert(isa(f.fileTimeLo, 'uint32') && isa(f.fileTimeHi, 'uint32') && isa(f.FileCheckSum, 'uint32'));
  [info, status] = stat(f.resolved);
  assert(status == 0);
  recorded_ns = double(f.fileTimeHi) * 2^32 + double(f.fileTimeLo);
  assert(abs(recorded_ns / 1e9 - info.mtime) < 1, '%s: time stamp', f.resolved);
  assert(iscellstr(f.rhs) && iscellstr(f.lhs));
  assert(isrow(f.lineNumber) && all(f.lineNumber >= 1) && all(diff(f.lineNumber) > 0));
end
% The recorded lines match the sources as built; a source edited since is not checked.
checked = 0;
for k = 1:numel(r)
  f = r(k);
  [info, status] = stat(f.context);
  source_ns = double(f.mFileTimeHi) * 2^32 + double(f.mFileTimeLo);
  if status ~= 0 || abs(source_ns / 1e9 - info.mtime) >= 1
    continue;
  end
  lines = strsplit(fileread(f.context), "\n", "CollapseDelimiters", false);
  for line = f.lineNumber
    assert(~isempty(strfind(lines{line}, [f.name '('])) || ~isempty(regexp(lines{line}, ['\<' f.name '\s*\('], 'once')), ...
           '%s:%d does not call %s', f.context, line, f.name);
  end
  checked = checked + 1;
end
assert(checked > 0);
% Calls known to be in the sources are recorded.
function_in = @(name, file) any(strcmp({r.name}, name) & ~cellfun(@isempty, regexp({r.context}, [file '$'])));
assert(function_in('mexPrintf', 'mexhost/mexhost.cpp'));
assert(function_in('omp_set_lock', 'boundary/lifecycle.cpp'));
assert(function_in('uncompress', 'gateway/resolved_functions.cpp'));
assert(function_in('LAPACKE_zgeev', '\.cpp'));

% Built anew at each call, the same each time.
assert(isequal(quintarel_probe(module, 'properties'), p));
disp('gateway properties: ok');
