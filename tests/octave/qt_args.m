% args = qt_args(table, name, value, ...): the 27 arguments of Quintarel, in order, for a
% small ion in N2 at 298.15 K (SI values of docs/physics.md), with the named ones replaced.
function args = qt_args(table, varargin)
  names = qt_input_names();
  values = {40, 1, 1, 1, 50, 0, 1, 1.602176634e-19, 3.0e-25, 1.380649e-23, 298.15, 100, ...
            1.145021, 4.87600e-38, 2, 1.72594e-32, 1, 4.65173e-26, 474.703, 559.246, 0, ...
            table, rows(table), 1.5, 420.694, 7, 1};
  for k = 1:2:numel(varargin)
    position = find(strcmp(names, varargin{k}));
    assert(numel(position) == 1, 'unknown argument %s', varargin{k});
    values{position} = varargin{k + 1};
  end
  args = values;
end
