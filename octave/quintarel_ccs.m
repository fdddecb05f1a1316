## -*- texinfo -*-
## @deftypefn {} {@var{r} =} quintarel_ccs (@var{atoms}, @var{name}, @var{value}, @dots{})
## Collision cross section and mobility of an ion in a buffer gas, by Monte Carlo trajectories:
## the calculation of the quintarel program and of the Python package, with the same numbers
## for the same seed.
##
## @var{atoms} is a structure file name (.xyz, .pdb, .pqr, .mfj, .table), a numeric table
## with rows @code{x y z radius [charge]} (angstrom, e), or a struct with fields
## @code{coords} (n x 3), and optionally @code{elements} (cell of symbols), @code{radii},
## @code{charges}.
##
## Options (name-value; defaults as the program's):
## @table @code
## @item gas            "N2" (default), "He", "Ar", "CO2"
## @item temperature    K (298.15)
## @item pressure       Pa (101325)
## @item model          model name or file; default the calibrated model of the gas
## @item rotations      a fixed number of independent random orientations
## @item target_error   rotations until the standard error reaches this: "0.5%" (of the CCS),
##                      "2A2" or a number (A^2); without it or rotations: "0.5%"
## @item max_rotations  the most rotations target_error may run (25000)
## @item trajectories   trajectories per rotation (500)
## @item seed           whole number (1)
## @item threads        OpenMP threads for this call
## @item charge         total charge in e; ion_mass: ion mass in u
## @item axes           true: the three axis orientations
## @item partial_charges true: keep partial charges under a centroid-charge model
## @item set            coordinate set of a file (1)
## @item format         file format overriding the extension
## @end table
##
## @var{r} has fields @code{ccs}, @code{ccs_error} (standard error, angstrom^2),
## @code{K}, @code{K_error}, @code{K0}, @code{K0_error} (cm^2/(V s)),
## @code{ccs_per_rotation}, @code{rotations}, @code{trajectories}, @code{seed}, @code{model},
## @code{target_reached} ([] without a target),
## @code{settings} and @code{document} (the program's whole JSON document, decoded by
## jsondecode, which may be one unit in the last place off: the other fields are exact).
## @end deftypefn
function r = quintarel_ccs (atoms, varargin)
  if (nargin < 1)
    print_usage ();
  endif
  names = {"gas", "temperature", "pressure", "model", "rotations", "trajectories", "seed", ...
           "threads", "charge", "ion_mass", "axes", "partial_charges", "set", "format", "target_error", ...
           "max_rotations"};
  options = cell2struct (cell (numel (names), 1), names, 1);
  if (mod (numel (varargin), 2) != 0)
    error ("Quintarel:invalidInput", "quintarel_ccs: options come as name-value pairs");
  endif
  for k = 1:2:numel (varargin)
    name = varargin{k};
    if (! ischar (name) || ! any (strcmpi (name, names)))
      error ("Quintarel:invalidInput", "quintarel_ccs: unknown option '%s'", num2str (name));
    endif
    options.(lower (name)) = varargin{k+1};
  endfor
  for flagname = {"axes", "partial_charges"}
    options.(flagname{1}) = double (logical (options.(flagname{1})));
  endfor

  if (isnumeric (atoms))
    if (columns (atoms) < 4 || columns (atoms) > 5)
      error ("Quintarel:invalidInput", "quintarel_ccs: a table has rows x y z radius [charge]");
    endif
    source = struct ("coords", double (atoms(:, 1:3)), "radii", double (atoms(:, 4)));
    if (columns (atoms) == 5)
      source.charges = double (atoms(:, 5));
    endif
  elseif (ischar (atoms) || isstruct (atoms))
    source = atoms;
  else
    error ("Quintarel:invalidInput", "quintarel_ccs: atoms must be a file name, a table or a struct");
  endif

  [r, text] = quintarel_calculate (source, options);
  document = jsondecode (text);
  console = document.runs(1).kernel_console;
  if (ischar (console))
    console = {console};
  endif
  for k = 1:numel (console)
    warning ("Quintarel:kernel", "%s", console{k});
  endfor
  r.settings = document.settings;
  r.document = document;
endfunction
