% Counts whose arrays cannot be held, and memory that cannot be had (the test runs with the
% address space limited), are errors of the call: the session goes on, and so do calls.
tma = qt_table('tma');
for rotations = [1.5e9, 2147483647]
  err = qt_error_of(1, qt_args(tma, 'N_total', 60, 'n_rotations', rotations));
  assert(strcmp(err.identifier, 'Quintarel:invalidInput'), err.identifier);
  assert(~isempty(strfind(err.message, 'n_rotations')), err.message);
end
err = qt_error_of(1, qt_args(tma, 'N_total', 715827882, 'n_rotations', 1));
assert(strcmp(err.identifier, 'Quintarel:outOfMemory'), err.identifier);
assert(~isempty(strfind(err.message, 'out of memory')), err.message);
args = qt_args(tma, 'N_total', 20, 'n_rotations', 1);
out1 = Quintarel(args{:});
assert(isequal(size(out1), [1 3]));
disp('memory: ok');
