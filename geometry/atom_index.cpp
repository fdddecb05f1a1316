#include "geometry/atom_index.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>

#include "arrays/matrix.h"

namespace qt {
namespace {

constexpr int kMortonBits = 10;  // per axis
constexpr int kRadixBits = 10;
constexpr int kStackDepth = 64;  // > 2 log2(2^31): the tree depth and the pending siblings
// The single-precision cull: coordinates, radii, probe and hinted gap within this range, and
// its margin relative to their scale (see cullInFloats).
constexpr double kFloatRange = 1e6;
constexpr double kFloatMargin = 1e-4;

// Spreads the low 10 bits of v to every third bit.
uint32_t spreadBits(uint32_t v) {
  v &= 0x3FF;
  v = (v | (v << 16)) & 0x030000FF;
  v = (v | (v << 8)) & 0x0300F00F;
  v = (v | (v << 4)) & 0x030C30C3;
  v = (v | (v << 2)) & 0x09249249;
  return v;
}

uint32_t cellOf(double v, double lo, double scale) {
  const double c = (v - lo) * scale;
  if (!(c > 0.0)) return 0;
  const double top = (1 << kMortonBits) - 1;
  return static_cast<uint32_t>(c < top ? c : top);
}

// Whether a node whose surface bound is lb cannot hold an atom within threshold. The gaps and
// box distances are computed to a few units in the last place of their magnitude; the room
// left here is millions of them. A NaN bound prunes nothing.
bool beyond(double lb, double threshold) {
  const double mag = std::fabs(lb);
  const double capped = mag < 1e30 ? mag : 1e30;  // fmin(mag, 1e30) without the library call
  return lb > threshold + 1e-9 * (1.0 + std::fabs(threshold) + capped);
}

// The scan's rules for atoms measured one at a time: the lowest entered row; else the smallest
// gap, ties to the later row. They do not depend on the order the atoms come in.
struct NearestChoice {
  int entered = -1;
  double entered_dist = 0.0;
  double best_gap = 1000000.0;  // the scan's start value: larger gaps never count
  int best = -1;
  double best_dist = 0.0;

  void consider(int row, double dist, double gap) {
    if (0.0 >= gap) {
      if (entered < 0 || row < entered) {
        entered = row;
        entered_dist = dist;
      }
    } else if (gap <= best_gap && (gap < best_gap || row > best)) {
      best_gap = gap;
      best = row;
      best_dist = dist;
    }
  }
  // A node or atom can still decide while its surface bound is within this: 0 once an atom is
  // entered (a lower index may still be entered), else the best gap.
  double threshold() const { return entered >= 0 ? 0.0 : best_gap; }
  AtomIndex::Nearest result() const {
    AtomIndex::Nearest out;
    if (entered >= 0) {
      out.entered = entered;
      out.dist = entered_dist;
    } else if (best >= 0) {
      out.nearest = best;
      out.dist = best_dist;
    }
    return out;
  }
};

}  // namespace

// The single-precision copy of the atoms for cullInFloats: only for the scan, where every one
// is 1 (the difference is then centre - p), and every coordinate and radius lies within
// [-kFloatRange, kFloatRange] (radii within [0, kFloatRange]), where the cull's bound holds.
void AtomIndex::buildFloatCull(int n) {
  float_cull_ = scan_;
  coord_max_ = radius_max_ = 0.0;
  for (int a = 0; a < n && float_cull_; ++a) {
    const double c[3] = {std::fabs(x_[a]), std::fabs(y_[a]), std::fabs(z_[a])};
    // Comparisons that a NaN fails.
    float_cull_ = one_[a] == 1.0 && c[0] <= kFloatRange && c[1] <= kFloatRange && c[2] <= kFloatRange &&
                  r_[a] >= 0.0 && r_[a] <= kFloatRange;
    coord_max_ = std::max({coord_max_, c[0], c[1], c[2]});
    radius_max_ = std::max(radius_max_, r_[a]);
  }
  if (!float_cull_) return;
  const int padded = (n + 7) / 8 * 8;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::vector<float>* v : {&xf_, &yf_, &zf_, &rf_}) v->assign(padded, nan);
  for (int a = 0; a < n; ++a) {
    xf_[a] = static_cast<float>(x_[a]);
    yf_[a] = static_cast<float>(y_[a]);
    zf_[a] = static_cast<float>(z_[a]);
    rf_[a] = static_cast<float>(r_[a]);
  }
}

void AtomIndex::build(const Matrix& xyz, const double* radius, const double* radius_sq,
                      const double* ones, int n) {
  n_ = n;
  nodes_.clear();
  leaves_ = 0;
  if (n <= 0) return;

  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = hi[k] = at(xyz, 0, k);
    for (int i = 1; i < n; ++i) {
      lo[k] = std::fmin(lo[k], at(xyz, i, k));
      hi[k] = std::fmax(hi[k], at(xyz, i, k));
    }
  }
  // Morton codes of the atoms' cells, then a stable radix sort: atoms of one cell keep their
  // table order.
  std::vector<uint32_t> code(n), order(n), code2(n), order2(n);
  double scale[3];
  for (int k = 0; k < 3; ++k) {
    const double extent = hi[k] - lo[k];
    scale[k] = extent > 0.0 ? ((1 << kMortonBits) - 1) / extent : 0.0;
  }
  for (int i = 0; i < n; ++i) {
    code[i] = spreadBits(cellOf(at(xyz, i, 0), lo[0], scale[0])) |
              (spreadBits(cellOf(at(xyz, i, 1), lo[1], scale[1])) << 1) |
              (spreadBits(cellOf(at(xyz, i, 2), lo[2], scale[2])) << 2);
    order[i] = static_cast<uint32_t>(i);
  }
  std::vector<int> count(1 << kRadixBits);
  for (int shift = 0; shift < 3 * kMortonBits; shift += kRadixBits) {
    std::fill(count.begin(), count.end(), 0);
    for (int i = 0; i < n; ++i) ++count[(code[i] >> shift) & ((1 << kRadixBits) - 1)];
    int sum = 0;
    for (int& c : count) {
      const int here = c;
      c = sum;
      sum += here;
    }
    for (int i = 0; i < n; ++i) {
      const int slot = count[(code[i] >> shift) & ((1 << kRadixBits) - 1)]++;
      code2[slot] = code[i];
      order2[slot] = order[i];
    }
    code.swap(code2);
    order.swap(order2);
  }

  const int padded = (n + 3) / 4 * 4;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::vector<double>* v : {&x_, &y_, &z_, &r_, &r2_, &one_, &row_value_, &r_up_}) v->assign(padded, nan);
  row_.resize(n);
  slot_of_row_.resize(n);
  for (int a = 0; a < n; ++a) {
    const int i = static_cast<int>(order[a]);
    x_[a] = at(xyz, i, 0);
    y_[a] = at(xyz, i, 1);
    z_[a] = at(xyz, i, 2);
    r_[a] = radius[i];
    r2_[a] = radius_sq[i];
    r_up_[a] = radius[i] + 1e-9 * (1.0 + std::fabs(radius[i]));
    one_[a] = ones[i];
    row_[a] = i;
    row_value_[a] = i;
    slot_of_row_[i] = a;
  }
#if defined(__x86_64__) || defined(__i386__)
  scan_ = n <= kScanAtoms && __builtin_cpu_supports("avx2");
#endif
  buildFloatCull(n);

  const int leaf_count = (n + kLeafSize - 1) / kLeafSize;
  leaves_ = 1;
  while (leaves_ < leaf_count) leaves_ *= 2;
  const double inf = std::numeric_limits<double>::infinity();
  nodes_.assign(2 * static_cast<size_t>(leaves_), Node{{inf, inf, inf}, {-inf, -inf, -inf}, 0.0});
  for (int leaf = 0; leaf < leaf_count; ++leaf) {
    Node& node = nodes_[leaves_ + leaf];
    const int end = std::min(n, (leaf + 1) * kLeafSize);
    for (int a = leaf * kLeafSize; a < end; ++a) {
      const double c[3] = {x_[a], y_[a], z_[a]};
      for (int k = 0; k < 3; ++k) {
        node.lo[k] = std::fmin(node.lo[k], c[k]);
        node.hi[k] = std::fmax(node.hi[k], c[k]);
      }
      node.rmax = std::fmax(node.rmax, r_[a]);
    }
  }
  for (int k = leaves_ - 1; k >= 1; --k) {
    const Node& a = nodes_[2 * k];
    const Node& b = nodes_[2 * k + 1];
    Node& node = nodes_[k];
    for (int j = 0; j < 3; ++j) {
      node.lo[j] = std::fmin(a.lo[j], b.lo[j]);
      node.hi[j] = std::fmax(a.hi[j], b.hi[j]);
    }
    node.rmax = std::fmax(a.rmax, b.rmax);
  }
#if defined(__x86_64__) || defined(__i386__)
  wide_ = !scan_ && __builtin_cpu_supports("avx2");
#endif
  if (wide_) {
    const size_t groups = nodes_.size() / 4 + 1;
    box_store_.assign(groups * 32 + 8, 0.0);
    box_start_ = 0;
    while (reinterpret_cast<uintptr_t>(box_store_.data() + box_start_) % 64 != 0) ++box_start_;
    double* base = box_store_.data() + box_start_;
    for (size_t k = 0; k < nodes_.size(); ++k) {
      double* g = base + (k / 4) * 32 + k % 4;
      for (int j = 0; j < 3; ++j) {
        g[4 * j] = nodes_[k].lo[j];
        g[12 + 4 * j] = nodes_[k].hi[j];
      }
      g[24] = nodes_[k].rmax;
    }
  }
}

double AtomIndex::boxDistance(const Node& node, const double p[3]) {
  // Comparisons rather than fmax (a library call): a NaN difference counts as 0, as there.
  double s = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double below = node.lo[k] - p[k];
    const double above = p[k] - node.hi[k];
    double d = below > above ? below : above;
    d = d > 0.0 ? d : 0.0;
    s += d * d;
  }
  return std::sqrt(s);
}

AtomIndex::Nearest AtomIndex::nearest(const double p[3], int hint_row) const {
  if (leaves_ == 0) return {};
  if (scan_) return scanNearHint(p, hint_row);
  return wide_ ? walkNearestWide(p, hint_row) : walkNearest(p, hint_row);
}

AtomIndex::Nearest AtomIndex::nearestPlain(const double p[3], int hint_row) const {
  if (leaves_ == 0) return {};
  return walkNearest(p, hint_row);
}

AtomIndex::Nearest AtomIndex::walkNearest(const double p[3], int hint_row) const {
  NearestChoice choice;
  // One atom (leaf order) by the scan's rules.
  auto visit = [&](int a) {
    const double dx = x_[a] - p[0] * one_[a];
    const double dy = y_[a] - p[1] * one_[a];
    const double dz = z_[a] - p[2] * one_[a];
    const double dist = std::sqrt((dx * dx + dy * dy) + dz * dz);
    choice.consider(row_[a], dist, dist - r_[a]);
  };
  // The hint (the atom nearest at the last check) first: its gap bounds the walk from the
  // start, so the walk prunes from its first node. Every atom that could decide still has a
  // bound within the (only falling) threshold, so the decision is the one without the hint.
  if (hint_row >= 0 && hint_row < n_) visit(slot_of_row_[hint_row]);

  // A node can hold a deciding atom while its surface bound is within the current threshold.
  auto bound = [&](int k) { return boxDistance(nodes_[k], p) - nodes_[k].rmax; };
  auto worth = [&](double lb) { return !beyond(lb, choice.threshold()); };
  int stack[kStackDepth];
  double stack_lb[kStackDepth];
  int top = 0;
  stack[top] = 1;
  stack_lb[top++] = bound(1);
  while (top > 0) {
    --top;
    const int k = stack[top];
    if (!worth(stack_lb[top])) continue;
    if (k >= leaves_) {
      const int begin = (k - leaves_) * kLeafSize;
      const int end = std::min(n_, begin + kLeafSize);
      for (int a = begin; a < end; ++a) visit(a);
      continue;
    }
    // The nearer child on top, so that it is searched first.
    const double lb0 = bound(2 * k);
    const double lb1 = bound(2 * k + 1);
    const bool first_near = !(lb1 < lb0);
    const int near = first_near ? 2 * k : 2 * k + 1;
    const int far = first_near ? 2 * k + 1 : 2 * k;
    const double lb_near = first_near ? lb0 : lb1;
    const double lb_far = first_near ? lb1 : lb0;
    if (worth(lb_far)) {
      stack[top] = far;
      stack_lb[top++] = lb_far;
    }
    if (worth(lb_near)) {
      stack[top] = near;
      stack_lb[top++] = lb_near;
    }
  }
  return choice.result();
}

// Every atom, four per vector: each lane computes the distance and the gap with the scalar
// operations of the walk (and of the full scan), and keeps its own decision by the same rules
// (the lowest entered row; else the smallest gap up to 1e6, ties to the later row), which do
// not depend on the order the atoms come in. The lanes' decisions are then combined by the
// same rules. The NaN atoms of the padding fail every comparison.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) AtomIndex::Nearest AtomIndex::scanNearest(const double p[3]) const {
  const __m256d px = _mm256_set1_pd(p[0]);
  const __m256d py = _mm256_set1_pd(p[1]);
  const __m256d pz = _mm256_set1_pd(p[2]);
  const __m256d zero = _mm256_setzero_pd();
  const double inf = std::numeric_limits<double>::infinity();
  __m256d entered_row = _mm256_set1_pd(inf), entered_dist = zero;
  __m256d best_gap = _mm256_set1_pd(1000000.0), best_row = _mm256_set1_pd(-1.0), best_dist = zero;
  const int padded = static_cast<int>(x_.size());
  for (int a = 0; a < padded; a += 4) {
    const __m256d one = _mm256_loadu_pd(&one_[a]);
    const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(&x_[a]), _mm256_mul_pd(px, one));
    const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(&y_[a]), _mm256_mul_pd(py, one));
    const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(&z_[a]), _mm256_mul_pd(pz, one));
    const __m256d dist = _mm256_sqrt_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz)));
    const __m256d gap = _mm256_sub_pd(dist, _mm256_loadu_pd(&r_[a]));
    const __m256d row = _mm256_loadu_pd(&row_value_[a]);
    const __m256d in = _mm256_cmp_pd(gap, zero, _CMP_LE_OQ);  // 0 >= gap
    const __m256d take_entered = _mm256_and_pd(in, _mm256_cmp_pd(row, entered_row, _CMP_LT_OQ));
    entered_row = _mm256_blendv_pd(entered_row, row, take_entered);
    entered_dist = _mm256_blendv_pd(entered_dist, dist, take_entered);
    const __m256d better = _mm256_and_pd(
        _mm256_cmp_pd(gap, best_gap, _CMP_LE_OQ),
        _mm256_or_pd(_mm256_cmp_pd(gap, best_gap, _CMP_LT_OQ), _mm256_cmp_pd(row, best_row, _CMP_GT_OQ)));
    const __m256d take_best = _mm256_andnot_pd(in, better);
    best_gap = _mm256_blendv_pd(best_gap, gap, take_best);
    best_row = _mm256_blendv_pd(best_row, row, take_best);
    best_dist = _mm256_blendv_pd(best_dist, dist, take_best);
  }
  alignas(32) double er[4], ed[4], bg[4], br[4], bd[4];
  _mm256_store_pd(er, entered_row);
  _mm256_store_pd(ed, entered_dist);
  _mm256_store_pd(bg, best_gap);
  _mm256_store_pd(br, best_row);
  _mm256_store_pd(bd, best_dist);
  Nearest out;
  int lane_e = -1, lane_b = -1;
  for (int l = 0; l < 4; ++l) {
    if (er[l] < inf && (lane_e < 0 || er[l] < er[lane_e])) lane_e = l;
    if (br[l] >= 0.0 && (lane_b < 0 || bg[l] < bg[lane_b] || (bg[l] == bg[lane_b] && br[l] > br[lane_b]))) lane_b = l;
  }
  if (lane_e >= 0) {
    out.entered = static_cast<int>(er[lane_e]);
    out.dist = ed[lane_e];
  } else if (lane_b >= 0) {
    out.nearest = static_cast<int>(br[lane_b]);
    out.dist = bd[lane_b];
  }
  return out;
}

#if defined(__x86_64__) || defined(__i386__)
// The hinted atom's exact gap g bounds the decision: with G = max(g, 0), an atom whose gap
// exceeds G can neither be entered (G >= 0) nor attain the smallest gap (the hinted atom's,
// or a smaller one, is below it). A cull (cullInFloats, else the one in doubles below) keeps
// every atom whose gap may be <= G, the hinted one among them; those get their distance and
// gap with the scalar operations of the scan and go through the scan's rules, which do not
// depend on the order of the atoms. Without a hint, with a gap that is not finite, or with
// too many atoms kept, every atom is scanned.
//
// The cull in doubles: an atom's gap exceeds G for sure when its squared distance d2 (the
// scan's own operations) exceeds Q = ((G + 1e-9 (1 + G)) + r_up)^2: each rounding of Q, of
// sqrt(d2) and of the gap's subtraction moves the values by a unit in the last place of their
// magnitude, the margins of G and of r_up are millions of them, and a Q that overflows keeps
// every atom. A NaN d2 fails the comparison and keeps its atom.
__attribute__((target("avx2"))) AtomIndex::Nearest AtomIndex::scanNearHint(const double p[3], int hint_row) const {
  if (hint_row < 0 || hint_row >= n_) return scanNearest(p);
  const int h = slot_of_row_[hint_row];
  const double hx = x_[h] - p[0] * one_[h];
  const double hy = y_[h] - p[1] * one_[h];
  const double hz = z_[h] - p[2] * one_[h];
  const double hint_dist = std::sqrt((hx * hx + hy * hy) + hz * hz);
  const double hint_gap = hint_dist - r_[h];
  if (!(std::fabs(hint_gap) < std::numeric_limits<double>::infinity())) return scanNearest(p);
  const double G = hint_gap > 0.0 ? hint_gap : 0.0;

  Kept keep;
  if (!cullInFloats(p, G, keep)) {
    const __m256d g_up = _mm256_set1_pd(G + 1e-9 * (1.0 + G));
    const __m256d px = _mm256_set1_pd(p[0]);
    const __m256d py = _mm256_set1_pd(p[1]);
    const __m256d pz = _mm256_set1_pd(p[2]);
    for (int a = 0; a < n_; a += 4) {
      const __m256d one = _mm256_loadu_pd(&one_[a]);
      const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(&x_[a]), _mm256_mul_pd(px, one));
      const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(&y_[a]), _mm256_mul_pd(py, one));
      const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(&z_[a]), _mm256_mul_pd(pz, one));
      const __m256d d2 =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
      const __m256d s = _mm256_add_pd(g_up, _mm256_loadu_pd(&r_up_[a]));
      const int far = _mm256_movemask_pd(_mm256_cmp_pd(d2, _mm256_mul_pd(s, s), _CMP_GT_OQ));
      keep.add(a, static_cast<uint64_t>(~far & 0xF));
    }
  }
  // Not the padding.
  if (n_ < 64) keep.lo &= (uint64_t{1} << n_) - 1;
  if (n_ < 128) keep.hi &= n_ > 64 ? (uint64_t{1} << (n_ - 64)) - 1 : 0;

  // The hinted atom as measured above (the cull keeps it), the others as the scan measures them.
  (h < 64 ? keep.lo : keep.hi) &= ~(uint64_t{1} << (h % 64));
  constexpr int kMaxKept = 16;
  if (__builtin_popcountll(keep.lo) + __builtin_popcountll(keep.hi) >= kMaxKept) return scanNearest(p);
  NearestChoice choice;
  choice.consider(row_[h], hint_dist, hint_gap);
  for (int w = 0; w < 2; ++w) {
    for (uint64_t bits = w == 0 ? keep.lo : keep.hi; bits != 0; bits &= bits - 1) {
      const int a = 64 * w + __builtin_ctzll(bits);
      const double dx = x_[a] - p[0] * one_[a];
      const double dy = y_[a] - p[1] * one_[a];
      const double dz = z_[a] - p[2] * one_[a];
      const double dist = std::sqrt((dx * dx + dy * dy) + dz * dz);
      choice.consider(row_[a], dist, dist - r_[a]);
    }
  }
  return choice.result();
}

// The cull in single precision, where every one is 1, the atoms' coordinates and radii lie
// within the range R = kFloatRange, and so do the probe's coordinates and G. With u = 2^-24,
// S = 1 + G + rmax + cmax + pmax (the largest radius, |coordinate| and |probe coordinate|)
// and m = kFloatMargin S, an atom is dropped when d2f > (gf + rf)^2 in floats, with d2f the
// squared distance from the rounded centre and probe, gf = float(G + m), rf = float(r). Each
// difference is off by at most 2.1 u (cmax + pmax), the distance by 3.7 u S; d2f and the
// bound's square and sum each lose at most 3.1 u relative: a dropped atom lies farther than
// G + r + m - 9 u S > G + r + 0.99 m from the probe, so its gap in doubles (to a few units
// in the last place of S) exceeds G. m is 186 times that 9 u S, about 1700 float rounding
// errors at S. Nothing overflows below 1e13. A NaN fails the comparison and keeps its atom;
// the caller masks the padding off.
__attribute__((target("avx2"))) bool AtomIndex::cullInFloats(const double p[3], double G, Kept& keep) const {
  if (!float_cull_) return false;
  const double pa[3] = {std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])};
  if (!(pa[0] <= kFloatRange && pa[1] <= kFloatRange && pa[2] <= kFloatRange && G <= kFloatRange)) return false;
  const double pmax = std::max({pa[0], pa[1], pa[2]});
  const double margin = kFloatMargin * ((((1.0 + G) + radius_max_) + coord_max_) + pmax);
  const __m256 g_up = _mm256_set1_ps(static_cast<float>(G + margin));
  const __m256 px = _mm256_set1_ps(static_cast<float>(p[0]));
  const __m256 py = _mm256_set1_ps(static_cast<float>(p[1]));
  const __m256 pz = _mm256_set1_ps(static_cast<float>(p[2]));
  const int padded = static_cast<int>(xf_.size());
  Kept bits;
  for (int a = 0; a < padded; a += 8) {
    const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(&xf_[a]), px);
    const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(&yf_[a]), py);
    const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(&zf_[a]), pz);
    const __m256 d2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
    const __m256 s = _mm256_add_ps(g_up, _mm256_loadu_ps(&rf_[a]));
    const int far = _mm256_movemask_ps(_mm256_cmp_ps(d2, _mm256_mul_ps(s, s), _CMP_GT_OQ));
    bits.add(a, static_cast<uint64_t>(~far & 0xFF));
  }
  keep = bits;
  return true;
}
#else
AtomIndex::Nearest AtomIndex::scanNearHint(const double p[3], int hint_row) const { return walkNearest(p, hint_row); }
bool AtomIndex::cullInFloats(const double*, double, Kept&) const { return false; }
#endif

// The walk of walkNearest with the same rules and the same threshold, four nodes at a time:
// from a node, the bounds of its four grandchildren (consecutive nodes) come from one vector
// pass with the operations of boxDistance, and a leaf's atoms are measured four at a time with
// the operations of the scalar visit; an atom goes through the scalar rules only when its gap
// is within the current threshold (an entered atom's gap, <= 0, always is: the best gap stays
// positive). The order of the visits, and which nodes are pruned, only change the time: a
// node is skipped only when its bound is beyond the threshold, as in the plain walk.
__attribute__((target("avx2"))) AtomIndex::Nearest AtomIndex::walkNearestWide(const double p[3],
                                                                               int hint_row) const {
  NearestChoice choice;
  auto consider = [&](int row, double dist, double gap) { choice.consider(row, dist, gap); };
  if (hint_row >= 0 && hint_row < n_) {
    const int a = slot_of_row_[hint_row];
    const double dx = x_[a] - p[0] * one_[a];
    const double dy = y_[a] - p[1] * one_[a];
    const double dz = z_[a] - p[2] * one_[a];
    const double dist = std::sqrt((dx * dx + dy * dy) + dz * dz);
    consider(row_[a], dist, dist - r_[a]);
  }

  const __m256d px = _mm256_set1_pd(p[0]);
  const __m256d py = _mm256_set1_pd(p[1]);
  const __m256d pz = _mm256_set1_pd(p[2]);
  const __m256d zero = _mm256_setzero_pd();
  auto bound = [&](int k) { return boxDistance(nodes_[k], p) - nodes_[k].rmax; };
  auto worth = [&](double lb) { return !beyond(lb, choice.threshold()); };

  int stack[kStackDepth];
  double stack_lb[kStackDepth];
  int top = 0;
  stack[top] = 1;
  stack_lb[top++] = bound(1);
  while (top > 0) {
    --top;
    const int k = stack[top];
    if (!worth(stack_lb[top])) continue;
    if (k >= leaves_) {
      const int begin = (k - leaves_) * kLeafSize;
      const int end = std::min(n_, begin + kLeafSize);
      for (int a = begin; a < end; a += 4) {
        const __m256d one = _mm256_loadu_pd(&one_[a]);
        const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(&x_[a]), _mm256_mul_pd(px, one));
        const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(&y_[a]), _mm256_mul_pd(py, one));
        const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(&z_[a]), _mm256_mul_pd(pz, one));
        const __m256d dist = _mm256_sqrt_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz)));
        const __m256d gap = _mm256_sub_pd(dist, _mm256_loadu_pd(&r_[a]));
        // NaN (the padding past the last atom) fails the comparison.
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(gap, _mm256_set1_pd(choice.best_gap), _CMP_LE_OQ));
        if (mask == 0) continue;
        alignas(32) double d4[4], g4[4];
        _mm256_store_pd(d4, dist);
        _mm256_store_pd(g4, gap);
        for (int l = 0; l < 4; ++l) {
          if ((mask >> l) & 1) consider(row_[a + l], d4[l], g4[l]);
        }
      }
      continue;
    }
    if (2 * k >= leaves_) {
      // The children are leaves: the two of them, the nearer on top.
      const double lb0 = bound(2 * k);
      const double lb1 = bound(2 * k + 1);
      const bool first_near = !(lb1 < lb0);
      const int near = first_near ? 2 * k : 2 * k + 1;
      const double lb_near = first_near ? lb0 : lb1;
      const double lb_far = first_near ? lb1 : lb0;
      if (worth(lb_far)) {
        stack[top] = first_near ? 2 * k + 1 : 2 * k;
        stack_lb[top++] = lb_far;
      }
      if (worth(lb_near)) {
        stack[top] = near;
        stack_lb[top++] = lb_near;
      }
      continue;
    }
    // The four grandchildren, pushed farthest first so that the nearest is searched first.
    // Their bounds: boxDistance minus rmax, lane by lane.
    const int first = 4 * k;
    const double* group = box_store_.data() + box_start_ + static_cast<size_t>(k) * 32;
    __m256d sum = zero;
    const __m256d pk[3] = {px, py, pz};
    for (int j = 0; j < 3; ++j) {
      const __m256d below = _mm256_sub_pd(_mm256_loadu_pd(group + 4 * j), pk[j]);
      const __m256d above = _mm256_sub_pd(pk[j], _mm256_loadu_pd(group + 12 + 4 * j));
      // below > above ? below : above, then d > 0 ? d : 0 (a NaN difference counts as 0).
      __m256d d = _mm256_blendv_pd(above, below, _mm256_cmp_pd(below, above, _CMP_GT_OQ));
      d = _mm256_and_pd(d, _mm256_cmp_pd(d, zero, _CMP_GT_OQ));
      sum = _mm256_add_pd(sum, _mm256_mul_pd(d, d));
    }
    double lb[4];
    _mm256_storeu_pd(lb, _mm256_sub_pd(_mm256_sqrt_pd(sum), _mm256_loadu_pd(group + 24)));
    int order[4] = {0, 1, 2, 3};
    for (int i = 1; i < 4; ++i) {
      for (int j = i; j > 0 && lb[order[j]] < lb[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    }
    for (int i = 3; i >= 0; --i) {
      if (worth(lb[order[i]])) {
        stack[top] = first + order[i];
        stack_lb[top++] = lb[order[i]];
      }
    }
  }
  return choice.result();
}
#else
AtomIndex::Nearest AtomIndex::scanNearest(const double p[3]) const { return walkNearest(p); }
AtomIndex::Nearest AtomIndex::walkNearestWide(const double p[3], int hint_row) const {
  return walkNearest(p, hint_row);
}
#endif

int AtomIndex::entered(const double p[3], int after, int32_t* hits) const {
  if (leaves_ == 0) return 0;
  int count = 0;
  int stack[kStackDepth];
  int top = 0;
  stack[top++] = 1;
  while (top > 0) {
    const int k = stack[--top];
    const Node& node = nodes_[k];
    const double lb = boxDistance(node, p) - node.rmax;
    if (beyond(lb, 0.0)) continue;
    if (k < leaves_) {
      stack[top++] = 2 * k + 1;
      stack[top++] = 2 * k;
      continue;
    }
    const int begin = (k - leaves_) * kLeafSize;
    const int end = std::min(n_, begin + kLeafSize);
    for (int a = begin; a < end; ++a) {
      if (row_[a] <= after) continue;
      const double dx = x_[a] - p[0] * one_[a];
      const double dy = y_[a] - p[1] * one_[a];
      const double dz = z_[a] - p[2] * one_[a];
      const double d2 = (dx * dx + dy * dy) + dz * dz;
      if (0.0 >= d2 - r2_[a]) hits[count++] = row_[a];
    }
  }
  std::sort(hits, hits + count);
  return count;
}

}  // namespace qt
