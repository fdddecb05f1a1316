% quintarel_ccs against the program: a file, the numeric table of the same ion and a struct of
% coordinates and elements give the program's numbers to the last bit; options reach the
% calculation; bad input is an error with the Quintarel identifier. The program's numbers are
% read with str2double: jsondecode does not always give the nearest double.
program = getenv('QUINTAREL');
source = getenv('QUINTAREL_SOURCE');
tma_xyz = fullfile(source, 'examples', 'tma.xyz');
tma_table = fullfile(source, 'examples', 'tma.table');

function [doc, out] = program_json(program, args)
  [status, out] = system(sprintf('"%s" %s --json -q', program, args));
  assert(status == 0, out);
  doc = jsondecode(out);
end

% The number(s) of "key" in the program's JSON text, read exactly.
function x = exact(out, key)
  token = regexp(out, ['"' key '": (\[[^\]]*\]|[-+0-9.eE]+)'], 'tokens', 'once');
  assert(~isempty(token), key);
  x = str2double(regexp(token{1}, '[-+0-9.eE]+', 'match'))(:);
end

function same_bits(a, b)
  assert(isequal(num2hex(a(:)), num2hex(b(:))));
end

% A file, with other conditions.
[expected, text] = program_json(program, sprintf('"%s" -g He -T 320 -p 90000 -s 5 -r 4 -n 300', tma_xyz));
r = quintarel_ccs(tma_xyz, 'gas', 'He', 'temperature', 320, 'pressure', 90000, 'seed', 5, ...
                  'rotations', 4, 'trajectories', 300);
same_bits(r.ccs, exact(text, 'ccs_A2'));
same_bits(r.ccs_error, exact(text, 'ccs_std_error_A2'));
same_bits(r.K, exact(text, 'mobility_cm2_per_Vs'));
same_bits(r.K0, exact(text, 'reduced_mobility_cm2_per_Vs'));
same_bits(r.K0_error, exact(text, 'reduced_mobility_std_error'));
same_bits(r.ccs_per_rotation, exact(text, 'ccs_per_rotation_A2'));
assert(strcmp(r.model, expected.model.name) && strcmp(r.model, 'he-2027.1'));
assert(r.rotations == 4 && r.settings.temperature_K == 320);

% The stopping rule on the standard error, as the program's --target-error.
[~, text] = program_json(program, sprintf('"%s" --target-error 3%% -n 300', tma_xyz));
r = quintarel_ccs(tma_xyz, 'target_error', '3%', 'trajectories', 300);
same_bits(r.ccs_per_rotation, exact(text, 'ccs_per_rotation_A2'));
same_bits(r.ccs_error, exact(text, 'ccs_std_error_A2'));
assert(r.target_reached && r.rotations >= 32);

% The numeric table (x y z radius charge) is the .table file.
[~, text] = program_json(program, sprintf('"%s" --model elements --ion-mass 74.14 -r 3 -n 300', tma_table));
r = quintarel_ccs(load(tma_table), 'model', 'elements', 'ion_mass', 74.14, 'rotations', 3, 'trajectories', 300);
same_bits(r.ccs_per_rotation, exact(text, 'ccs_per_rotation_A2'));
same_bits(r.K, exact(text, 'mobility_cm2_per_Vs'));

% A struct of coordinates and elements is the .xyz file; the axis orientations.
lines = strsplit(fileread(tma_xyz), "\n");
coords = zeros(17, 3);
elements = cell(17, 1);
for k = 1:17
  parts = strsplit(strtrim(lines{k + 2}));
  elements{k} = parts{1};
  coords(k, :) = str2double(parts(2:4));
end
from_file = quintarel_ccs(tma_xyz, 'axes', true, 'trajectories', 300);
from_struct = quintarel_ccs(struct('coords', coords, 'elements', {elements}), 'axes', true, 'trajectories', 300);
same_bits(from_struct.ccs, from_file.ccs);
assert(numel(from_file.ccs_per_rotation) == 3 && isnan(from_file.ccs_error));

% Errors.
cases = {{tma_xyz, 'gas', 'Xe'}, 'Xe'; ...
         {tma_xyz, 'bogus', 1}, 'bogus'; ...
         {tma_xyz, 'rotations', 2.5}, 'rotations'; ...
         {tma_xyz, 'rotations', 10, 'target_error', '1%'}, 'target_error'; ...
         {tma_xyz, 'model', 'no-such-model'}, 'no-such-model'; ...
         {fullfile(source, 'missing.xyz')}, 'missing.xyz'; ...
         {zeros(2, 3)}, 'x y z radius'};
for k = 1:rows(cases)
  err = [];
  try
    quintarel_ccs(cases{k, 1}{:});
  catch caught
    err = caught;
  end
  assert(~isempty(err), 'case %d raised no error', k);
  assert(strcmp(err.identifier, 'Quintarel:invalidInput'), err.identifier);
  assert(~isempty(strfind(err.message, cases{k, 2})), err.message);
end
