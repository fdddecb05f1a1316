% err = qt_error_of(nout, args): the error quintarel raises when called with the argument
% list args and nout results; fails the test when the call succeeds.
function err = qt_error_of(nout, args)
  err = [];
  try
    if nout == 0
      quintarel(args{:});
    else
      results = cell(1, nout);
      [results{:}] = quintarel(args{:});
    end
  catch caught
    err = caught;
  end
  assert(~isempty(err), 'quintarel raised no error');
end
