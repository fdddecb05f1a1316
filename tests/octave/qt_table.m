% table = qt_table(name): an example ion of the repository (x y z radius [charge] rows).
function table = qt_table(name)
  here = fileparts(mfilename('fullpath'));
  table = load(fullfile(here, '..', '..', 'examples', [name '.table']));
end
