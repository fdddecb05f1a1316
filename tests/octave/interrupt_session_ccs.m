% Run by interrupt_test.py: interrupt_session.m for quintarel_ccs.
tma = qt_table('tma');
reference = quintarel_ccs(tma, 'model', 'elements', 'ion_mass', 74.14, 'rotations', 2, 'trajectories', 60);
printf('STARTED\n');
fflush(stdout);
try
  quintarel_ccs(tma, 'model', 'elements', 'ion_mass', 74.14, 'rotations', 1e5, 'trajectories', 1e6);
  printf('FINISHED\n');
catch err
  printf('CAUGHT %s\n', err.identifier);
end
fflush(stdout);
again = quintarel_ccs(tma, 'model', 'elements', 'ion_mass', 74.14, 'rotations', 2, 'trajectories', 60);
if isequal(again.ccs_per_rotation, reference.ccs_per_rotation)
  printf('AFTER same\n');
else
  printf('AFTER different\n');
end
