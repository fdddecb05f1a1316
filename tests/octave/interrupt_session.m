% Run by interrupt_test.py: a reference call, a long call that the driver interrupts with
% SIGINT, then the reference call again in the same session.
tma = qt_table('tma');
small = qt_args(tma, 'N_total', 60, 'n_rotations', 2);
reference = cell(1, 16);
[reference{:}] = Quintarel(small{:});
% Many modest rotations rather than one huge one: hours of work in a few megabytes.
long = qt_args(tma, 'N_total', 1e6, 'n_rotations', 1e5);
printf('STARTED\n');
fflush(stdout);
try
  Quintarel(long{:});
  printf('FINISHED\n');
catch err
  printf('CAUGHT %s\n', err.identifier);
end
fflush(stdout);
again = cell(1, 16);
[again{:}] = Quintarel(small{:});
if isequal(again, reference)
  printf('AFTER same\n');
else
  printf('AFTER different\n');
end
