% err = qt_error_of(nout, args): the error Quintarel raises when called with the argument
% list args and nout results; fails the test when the call succeeds.
function err = qt_error_of(nout, args)
  err = [];
  try
    if nout == 0
      Quintarel(args{:});
    else
      results = cell(1, nout);
      [results{:}] = Quintarel(args{:});
    end
  catch caught
    err = caught;
  end
  assert(~isempty(err), 'Quintarel raised no error');
end
