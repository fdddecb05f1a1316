% A whole call on a small ion: the 16 results, their shapes and constants, and how many
% of them come back for each number of requested results.
tma = qt_table('tma');
u_vel = -123.456789;
args = qt_args(tma, 'N_total', 60, 'n_rotations', 3, 'U_vel', u_vel, 'seedn', 11);

all16 = cell(1, 16);
[all16{:}] = Quintarel(args{:});
assert(isequal(size(all16{1}), [3 3]) && isa(all16{1}, 'double') && isreal(all16{1}));
assert(all(isfinite(all16{1}(:))) && any(all16{1}(:) ~= 0));
for k = [2:12 16]
  assert(isa(all16{k}, 'double') && isequal(size(all16{k}), [1 1]), 'result %d', k);
end
for k = 13:15
  assert(isa(all16{k}, 'double') && isequal(size(all16{k}), [0 0]), 'result %d', k);
end
assert(isequal([all16{[2 3 4 6 8 16]}], [1 0 0 0 0 0]));
assert(strcmp(num2hex(all16{5}), num2hex(u_vel)));  % out5 is U_vel, bit for bit
assert(all16{7} > 0 && all16{7} == fix(all16{7}));  % trajectories of the last rotation
assert(all(isfinite([all16{9:12}])) && all([all16{9:12}] > 0));
assert(all16{10} == all16{12} && all16{9} == all16{11});  % mean statistics (RezuvoVE = 1)

% nlhs = 0: result 1 still comes back (as ans).
Quintarel(args{:});
assert(strcmp(num2hex(ans(:)), num2hex(all16{1}(:))));
% nlhs = 1 and 5: the same values as the 16-result call (same seed).
only1 = Quintarel(args{:});
assert(isequal(num2hex(only1(:)), num2hex(all16{1}(:))));
first5 = cell(1, 5);
[first5{:}] = Quintarel(args{:});
for k = 1:5
  assert(isequal(num2hex(first5{k}(:)), num2hex(all16{k}(:))), 'result %d of 5', k);
end
% nlhs = 14: the empty results among them are 0 x 0 doubles.
first14 = cell(1, 14);
[first14{:}] = Quintarel(args{:});
assert(isequal(size(first14{13}), [0 0]) && isequal(size(first14{14}), [0 0]));
assert(first14{12} == all16{12});

% Eigenvalue mode (RezuvoVE = 0, three axis orientations).
eig_args = qt_args(tma, 'N_total', 60, 'n_rotations', 3, 'RezuvoVE', 0);
eig16 = cell(1, 16);
[eig16{:}] = Quintarel(eig_args{:});
assert(isequal(size(eig16{1}), [3 3]) && all(isfinite([eig16{9:12}])));

% No rotation: an empty first result, the counter 0.
none16 = cell(1, 16);
none_args = qt_args(tma, 'n_rotations', 0);
[none16{:}] = Quintarel(none_args{:});
assert(isequal(size(none16{1}), [0 3]) && none16{7} == 0);

% A one-charge ion (no charge column) through the same gateway.
ond = qt_table('ondansetron');
ond_args = qt_args(ond, 'N_total', 40, 'n_rotations', 2);
[o1, o2] = Quintarel(ond_args{:});
assert(isequal(size(o1), [2 3]) && o2 == 1);

% Clearing the module (its unload routine runs) and calling it again gives the same results.
clear -f Quintarel
again16 = cell(1, 16);
[again16{:}] = Quintarel(args{:});
assert(isequal(again16, all16));
clear mex
[again16{:}] = Quintarel(args{:});
assert(isequal(again16, all16));

% The kernel's console line reaches the host console (here captured by evalc).
line = 'Total charge does not agree with sum of partial charges';
mismatched = qt_args(tma, 'N_total', 20, 'n_rotations', 1, 'z', 2);
text = evalc('Quintarel(mismatched{:});');
assert(~isempty(strfind(text, line)), text);
matched = qt_args(tma, 'N_total', 20, 'n_rotations', 1);
text = evalc('Quintarel(matched{:});');
assert(isempty(strfind(text, line)), text);

disp('gateway results: ok');
