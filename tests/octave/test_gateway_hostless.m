% The module and the host-less library give the same results, bit for bit, on the same
% inputs: many-charge and one-charge ions, mean and eigenvalue statistics, seven table
% columns; the library runs on 1 or 3 threads, the module on Octave's default.
driver = getenv('QUINTAREL_HOSTLESS_DRIVER');
assert(~isempty(driver), 'QUINTAREL_HOSTLESS_DRIVER is not set');
tma = qt_table('tma');
ond = qt_table('ondansetron');
tma7 = [tma, repmat([9 -9], rows(tma), 1)];
cases = {qt_args(tma, 'N_total', 80, 'n_rotations', 2, 'seedn', 3), ...
         qt_args(tma, 'N_total', 60, 'n_rotations', 3, 'RezuvoVE', 0, 'U_vel', NaN), ...
         qt_args(ond, 'N_total', 60, 'n_rotations', 2, 'a', 0.5, 'seedn', 12345), ...
         qt_args(tma7, 'N_total', 40, 'n_rotations', 1, 'diffusive', 0, 'random_C', 0)};
inputs = [tempname() '.txt'];
cleanup = onCleanup(@() unlink(inputs));
for c = 1:numel(cases)
  args = cases{c};
  % The inputs as bit patterns.
  words = {};
  for k = 1:27
    if k == 22
      words{end + 1} = sprintf('table %d %d', rows(args{k}), columns(args{k}));
      words{end + 1} = strjoin(cellstr(num2hex(args{k}(:)))', ' ');
    else
      words{end + 1} = num2hex(args{k});
    end
  end
  fid = fopen(inputs, 'w');
  fprintf(fid, '%s\n', words{:});
  fclose(fid);
  threads = 1 + 2 * mod(c, 2);
  [status, text] = system(sprintf('OMP_NUM_THREADS=%d "%s" "%s"', threads, driver, inputs));
  assert(status == 0, 'case %d: host-less driver failed: %s', c, text);
  lines = strsplit(strtrim(text), "\n");

  module = cell(1, 16);
  [module{:}] = Quintarel(args{:});
  expected = {sprintf('%d %d', size(module{1}))};
  expected = [expected, cellstr(lower(num2hex(module{1}(:))))'];
  for k = 2:16
    if k >= 13 && k <= 15
      assert(isempty(module{k}));
      expected{end + 1} = 'empty';
    else
      expected{end + 1} = lower(num2hex(module{k}));
    end
  end
  assert(isequal(lines, expected), 'case %d: module and host-less library differ', c);
end
disp('gateway against the host-less library: ok');
