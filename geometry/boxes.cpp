// Atom box, charge box and the six extreme charged atoms that start the push-out search.
#include <cmath>
#include <cstddef>

#include "arrays/matrix.h"
#include "geometry/domain_steps.h"
#include "numeric/numeric.h"

namespace qt {

bool searchApplies(int32_t n_charged, const Matrix& charge_q) {
  return n_charged > 1 || (n_charged == 1 && charge_q.data()[0] > 1.0);
}

namespace {

// NaN-ignoring minima of the three columns, then maxima, of an n x 3 column-major block.
void columnRanges(const double* block, int32_t n, double lo[3], double hi[3]) {
  for (int k = 0; k < 3; ++k) lo[k] = nanMin(block + static_cast<std::ptrdiff_t>(n) * k, n);
  for (int k = 0; k < 3; ++k) hi[k] = nanMax(block + static_cast<std::ptrdiff_t>(n) * k, n);
}

// Rows -x, -y, -z take the first charged atom attaining the charge box's lower corner on
// their axis, rows +x, +y, +z the first attaining the upper corner. The starting point is
// that atom's whole position. A column without any number has no such atom: its two rows
// get index 0 and a NaN point, so the search evaluates NaN there and stops at once, and the
// NaN-ignoring box and sphere rules then pass over those rows.
void extremeCharges(DomainRecord& domain) {
  const int32_t n = domain.n_charged;
  const Matrix& pos = domain.charge_pos;
  for (int j = 0; j < 6; ++j) {
    const int axis = j % 3;
    const double corner = j < 3 ? domain.charge_box_lo[axis] : domain.charge_box_hi[axis];
    const int32_t row = findFirstEqual(pos.data() + static_cast<std::ptrdiff_t>(n) * axis, n, corner);
    domain.extreme_charge[j] = row;
    for (int c = 0; c < 3; ++c) {
      domain.probe_pts[j][c] = row > 0 ? at(pos, row - 1, c) : std::nan("");
    }
  }
}

}  // namespace

void boundingBoxes(const PreparedIon& ion, DomainRecord& domain) {
  double lo[3];
  double hi[3];
  columnRanges(ion.atom_xyz.data(), rows(ion.atom_xyz), lo, hi);
  for (int k = 0; k < 3; ++k) {
    domain.atom_box_lo[k] = lo[k] - ion.contact_radius_max;
    domain.atom_box_hi[k] = hi[k] + ion.contact_radius_max;
  }
  columnRanges(domain.charge_pos.data(), domain.n_charged, domain.charge_box_lo, domain.charge_box_hi);
  domain.search_applies = searchApplies(domain.n_charged, ion.charge_q);
  if (domain.search_applies) extremeCharges(domain);
}

}  // namespace qt
