% mex_expectations(cases_path, expected_path): writes the cases the Windows MEX test host
% (mex_host.cpp) runs through Quintarel.mexw64, and what the Linux module returns for each of
% them, in the host's output form (see mex_host.cpp). Needs tests/octave and the Linux
% Quintarel.mex on the path.
function mex_expectations(cases_path, expected_path)
  tma = qt_table('tma');
  good = qt_args(tma, 'N_total', 20, 'n_rotations', 1);
  names = qt_input_names();
  cases = struct('name', {}, 'nlhs', {}, 'args', {});

  % ---- argument counts ----------------------------------------------------------------
  padded = [good, {1}];
  for count = [0 1 26 28]
    cases = add(cases, sprintf('inputs_%d', count), 1, padded(1:count));
  end
  cases = add(cases, 'outputs_17', 17, good);
  cases = add(cases, 'inputs_26_outputs_17', 17, good(1:26));

  % ---- each argument's check: wrong class, the forms a scalar refuses, the table's forms --
  for k = 1:27
    args = good;
    args{k} = single(args{k});
    cases = add(cases, sprintf('single_%s', names{k}), 1, args);
  end
  bad_scalars = {7 + 2i, complex(7, 0), [7 7], [7; 7], zeros(0, 0), zeros(1, 1, 2), int32(7), true, ...
                 '7', {7}, struct('a', 7), sparse(7)};
  for target = {'seedn', 'boxdomain'}
    position = find(strcmp(names, target{1}));
    for b = 1:numel(bad_scalars)
      args = good;
      args{position} = bad_scalars{b};
      cases = add(cases, sprintf('%s_form_%d', target{1}, b), 1, args);
    end
  end
  args = good; args{3} = [1 2]; args{26} = single(7); args{22} = zeros(2, 9);
  cases = add(cases, 'first_failing_reported', 1, args);
  bad_tables = {zeros(150001, 7), zeros(150000, 8), zeros(1, 8), zeros(2, 4, 2), single(tma), tma + 1i, ...
                sparse(tma), int32(tma), logical(tma), {tma}};
  for b = 1:numel(bad_tables)
    cases = add(cases, sprintf('table_form_%d', b), 1, qt_args(bad_tables{b}, 'Number_atoms', 17));
  end
  empties = {zeros(0, 0), zeros(0, 7), zeros(5, 0)};
  for b = 1:numel(empties)
    cases = add(cases, sprintf('table_empty_%d', b), 1, qt_args(empties{b}));
  end

  % ---- whole calls ----------------------------------------------------------------------
  call = qt_args(tma, 'N_total', 60, 'n_rotations', 3, 'U_vel', -123.456789, 'seedn', 11);
  for nlhs = [16 0 1 5 14]
    cases = add(cases, sprintf('results_%d', nlhs), nlhs, call);
  end
  cases = add(cases, 'eigenvalue_mode', 16, qt_args(tma, 'N_total', 60, 'n_rotations', 3, 'RezuvoVE', 0));
  cases = add(cases, 'no_rotation', 16, qt_args(tma, 'n_rotations', 0));
  cases = add(cases, 'one_charge', 2, qt_args(qt_table('ondansetron'), 'N_total', 40, 'n_rotations', 2));
  args = good; args{6} = NaN;
  cases = add(cases, 'nan_u_vel', 5, args);
  cases = add(cases, 'charge_mismatch_console', 1, qt_args(tma, 'N_total', 20, 'n_rotations', 1, 'z', 2));

  % ---- the files ------------------------------------------------------------------------
  in = fopen(cases_path, 'w');
  out = fopen(expected_path, 'w');
  assert(in >= 0 && out >= 0, 'cannot write the case files');
  fprintf(in, 'quintarel-mex-cases 1\n');
  for c = cases
    fprintf(in, 'case %s %d %d\n', c.name, c.nlhs, numel(c.args));
    for k = 1:numel(c.args)
      fprintf(in, '%s\n', argument_line(c.args{k}));
    end
    fprintf(out, 'case %s\n', c.name);
    write_outcome(out, c.nlhs, c.args);
  end
  fclose(in);
  fclose(out);
end

function cases = add(cases, name, nlhs, args)
  cases(end + 1) = struct('name', name, 'nlhs', nlhs, 'args', {args});
end

% "arg <classId> <complex> <sparse> <ndims> <dims...> zeros|values <hex...>", class numbers of
% the MX interface. Values only for real dense doubles (the other forms are refused before
% their elements are read); large all-zero blocks as "zeros".
function line = argument_line(a)
  ids = struct('cell', 1, 'struct', 2, 'logical', 3, 'char', 4, 'double', 6, 'single', 7, 'int8', 8, ...
               'uint8', 9, 'int16', 10, 'uint16', 11, 'int32', 12, 'uint32', 13, 'int64', 14, 'uint64', 15);
  dims = size(a);
  line = sprintf('arg %d %d %d %d%s', ids.(class(a)), isnumeric(a) && ~isreal(a), issparse(a), numel(dims), sprintf(' %d', dims));
  if isa(a, 'double') && isreal(a) && ~issparse(a) && numel(a) <= 20000
    line = [line ' values' hex_words(a)];
  else
    assert(~(isa(a, 'double') && isreal(a) && ~issparse(a)) || all(a(:) == 0 & ~signbit(a(:))), ...
           'a large double argument must be all +0');
    line = [line ' zeros'];
  end
end

function text = hex_words(values)
  text = '';
  if ~isempty(values)
    words = cellstr(num2hex(values(:)));
    text = sprintf(' %s', words{:});
  end
end

function text = escaped(text)
  text = strrep(strrep(text, '\', '\\'), "\n", '\n');
end

% The outcome lines of one call of the Linux module. Octave puts "Quintarel: " before the
% message of an error the module raises; MATLAB (and the test host) give the message alone.
function write_outcome(out, nlhs, args)
  results = cell(1, max(nlhs, 1));
  try
    if nlhs == 0
      console = evalc('Quintarel(args{:});');
      results = {ans};
    else
      console = evalc('[results{:}] = Quintarel(args{:});');
    end
  catch err
    message = err.message;
    if strncmp(message, 'Quintarel: ', 11)
      message = message(12:end);
    end
    fprintf(out, 'error %s\nmessage %s\n', err.identifier, escaped(message));
    return;
  end
  for k = 1:numel(results)
    r = results{k};
    fprintf(out, 'result %d %s %dx%d%s\n', k, class(r), rows(r), columns(r), hex_words(r));
  end
  if ~isempty(console)
    fprintf(out, 'console %s\n', escaped(console));
  end
end
