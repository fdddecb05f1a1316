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
root = canonicalize_file_name(fullfile(here, '..', '..'));
% QUINTAREL_RECORD_STAMPS: "host" when the build recorded the machine's paths, times and
% checksums (QUINTAREL_MATLAB_HOST_STAMPS), else "none": a record of the sources alone.
host_stamps = strcmp(getenv('QUINTAREL_RECORD_STAMPS'), 'host');
if host_stamps
  assert(strcmp(e.FullPath, fullfile(root, 'boundary', 'quintarel.cpp')), e.FullPath);
  % The build time as a serial day number: after the module's sources existed, not in the future.
  assert(isa(e.TimeStamp, 'double') && e.TimeStamp > datenum(2024, 1, 1) && e.TimeStamp <= now() + 1);
else
  assert(strcmp(e.FullPath, 'boundary/quintarel.cpp'), e.FullPath);
  % SOURCE_DATE_EPOCH of the build as a serial day number, 1 January 1970 when it was unset.
  assert(isa(e.TimeStamp, 'double') && e.TimeStamp >= datenum(1970, 1, 1) && e.TimeStamp <= now() + 1);
end

r = p.ResolvedFunctions;
assert(isequal(fieldnames(r), {'context'; 'lineNumber'; 'name'; 'dominantType'; 'resolved'; ...
                               'fileTimeLo'; 'fileTimeHi'; 'mFileTimeLo'; 'mFileTimeHi'; ...
                               'FileCheckSum'; 'rhs'; 'lhs'}));
assert(numel(r) > 20);
% Every element points at real calls: the named function is called on each recorded line of
% the context, and the library file it resolved to exists with the recorded time stamp (with
% host stamps), or is named without its folder, time and checksum those of the sources alone.
epoch_ns = (e.TimeStamp - datenum(1970, 1, 1)) * 86400e9;
for k = 1:numel(r)
  f = r(k);
  assert(isa(f.fileTimeLo, 'uint32') && isa(f.fileTimeHi, 'uint32') && isa(f.FileCheckSum, 'uint32'));
  recorded_ns = double(f.fileTimeHi) * 2^32 + double(f.fileTimeLo);
  source_ns = double(f.mFileTimeHi) * 2^32 + double(f.mFileTimeLo);
  if host_stamps
    assert(exist(f.context, 'file') == 2, f.context);
    assert(exist(f.resolved, 'file') == 2, f.resolved);
    [info, status] = stat(f.resolved);
    assert(status == 0);
    assert(abs(recorded_ns / 1e9 - info.mtime) < 1, '%s: time stamp', f.resolved);
  else
    assert(f.context(1) ~= '/' && exist(fullfile(root, f.context), 'file') == 2, f.context);
    assert(~isempty(f.resolved) && ~any(f.resolved == '/') && ~any(f.resolved == '\'), f.resolved);
    assert(f.FileCheckSum == 0, '%s: checksum', f.resolved);
    assert(abs(recorded_ns - epoch_ns) < 1e9 && abs(source_ns - epoch_ns) < 1e9, '%s: time stamp', f.context);
  end
  assert(iscellstr(f.rhs) && iscellstr(f.lhs));
  assert(isrow(f.lineNumber) && all(f.lineNumber >= 1) && all(diff(f.lineNumber) > 0));
end
% The recorded lines match the sources as built; with host stamps, a source edited since is
% not checked.
checked = 0;
for k = 1:numel(r)
  f = r(k);
  source = f.context;
  if host_stamps
    [info, status] = stat(source);
    source_ns = double(f.mFileTimeHi) * 2^32 + double(f.mFileTimeLo);
    if status ~= 0 || abs(source_ns / 1e9 - info.mtime) >= 1
      continue;
    end
  else
    source = fullfile(root, source);
  end
  lines = strsplit(fileread(source), "\n", "CollapseDelimiters", false);
  for line = f.lineNumber
    assert(~isempty(strfind(lines{line}, [f.name '('])) || ~isempty(regexp(lines{line}, ['\<' f.name '\s*\('], 'once')), ...
           '%s:%d does not call %s', f.context, line, f.name);
  end
  checked = checked + 1;
end
assert(checked > 0);
assert(host_stamps || checked == numel(r));
% Calls known to be in the sources are recorded.
function_in = @(name, file) any(strcmp({r.name}, name) & ~cellfun(@isempty, regexp({r.context}, [file '$'])));
assert(function_in('mexPrintf', 'mexhost/mexhost.cpp'));
assert(function_in('omp_set_lock', 'matlab/locker.cpp'));
assert(function_in('uncompress', 'matlab/resolved_functions.cpp'));
assert(function_in('LAPACKE_zgeev', '\.cpp'));

% Built anew at each call, the same each time.
assert(isequal(quintarel_probe(module, 'properties'), p));
disp('gateway properties: ok');
