% Argument counts and the checks of the 27 arguments, each identified by its name.
tma = qt_table('tma');
good = qt_args(tma, 'N_total', 20, 'n_rotations', 1);
names = qt_input_names();

% ---- counts ---------------------------------------------------------------------------
for count = [0 1 26 28]
  args = [good, {1}];
  err = qt_error_of(1, args(1:count));
  assert(strcmp(err.identifier, 'EMLRT:runTime:WrongNumberOfInputs'), err.identifier);
  assert(~isempty(strfind(err.message, '27')) && ~isempty(strfind(err.message, 'Quintarel')), err.message);
end
err = qt_error_of(17, good);
assert(strcmp(err.identifier, 'EMLRT:runTime:TooManyOutputArguments'), err.identifier);
assert(~isempty(strfind(err.message, 'Quintarel')), err.message);
% The input count is checked before the output count.
err = qt_error_of(17, good(1:26));
assert(strcmp(err.identifier, 'EMLRT:runTime:WrongNumberOfInputs'), err.identifier);
results = cell(1, 16);
[results{:}] = Quintarel(good{:});  % 16 results are allowed

% ---- every argument refuses a value of the wrong class, with its own name -------------
for k = 1:27
  args = good;
  args{k} = single(args{k});
  err = qt_error_of(1, args);
  assert(strcmp(err.identifier, names{k}), 'argument %d: %s', k, err.identifier);
  assert(~isempty(strfind(err.message, 'single')), err.message);
end

% ---- the forms a scalar argument refuses (seedn, and one early argument) --------------
bad_scalars = {single(7), 7 + 2i, complex(7, 0), [7 7], [7; 7], zeros(0, 0), zeros(1, 1, 2), ...
               int32(7), true, '7', {7}, struct('a', 7), sparse(7)};
for target = {'seedn', 'boxdomain'}
  position = find(strcmp(names, target{1}));
  for b = 1:numel(bad_scalars)
    args = good;
    args{position} = bad_scalars{b};
    err = qt_error_of(1, args);
    assert(strcmp(err.identifier, target{1}), '%s, bad form %d: %s', target{1}, b, err.identifier);
  end
end
args = good; args{26} = [7 7];
err = qt_error_of(1, args);
assert(~isempty(strfind(err.message, '1x2')), err.message);
args = good; args{26} = 7 + 2i;
err = qt_error_of(1, args);
assert(~isempty(strfind(err.message, 'complex')), err.message);

% The first failing argument in argument order is the one reported.
args = good; args{3} = [1 2]; args{26} = single(7); args{22} = zeros(2, 9);
err = qt_error_of(1, args);
assert(strcmp(err.identifier, 'random_C'), err.identifier);
args = good; args{22} = zeros(2, 9); args{26} = single(7);
err = qt_error_of(1, args);
assert(strcmp(err.identifier, 'DATA_atoms'), err.identifier);

% A value that is not a number passes the gateway (the kernel lets IEEE rules act).
args = good; args{6} = NaN;
[out1, o2, o3, o4, out5] = Quintarel(args{:});
assert(isnan(out5));

% ---- the atom table ---------------------------------------------------------------------
% Up to 150000 rows and 7 columns pass the gateway; with no rotation the kernel finishes at
% once.
big = zeros(150000, 7);
big(:, 4) = 1;
args = qt_args(big, 'n_rotations', 0);
out1 = Quintarel(args{:});
assert(isequal(size(out1), [0 3]));
bad_tables = {zeros(150001, 7), zeros(150000, 8), zeros(1, 8), zeros(2, 4, 2), single(tma), ...
              tma + 1i, sparse(tma), int32(tma), logical(tma), {tma}};
for b = 1:numel(bad_tables)
  args = qt_args(bad_tables{b}, 'Number_atoms', 17);
  err = qt_error_of(1, args);
  assert(strcmp(err.identifier, 'DATA_atoms'), 'bad table %d: %s', b, err.identifier);
end
err = qt_error_of(1, qt_args(zeros(150001, 7)));
assert(~isempty(strfind(err.message, '150001x7')), err.message);
% Empty tables pass the gateway; the kernel entry then refuses them with its own error.
for empty = {zeros(0, 0), zeros(0, 7), zeros(5, 0)}
  err = qt_error_of(1, qt_args(empty{1}));
  assert(strcmp(err.identifier, 'Quintarel:invalidInput'), err.identifier);
end
% The kernel reads the host's block in place and leaves it as it was.
table = tma;
table(:, 6:7) = 3;
copy = table + 0;
args = qt_args(table, 'N_total', 20, 'n_rotations', 1);
Quintarel(args{:});
assert(isequal(num2hex(table), num2hex(copy)));

disp('gateway arguments: ok');
