/*
 * Runs the kernel calls of one calculation and folds their results in call order until the calls
 * run out or a stop is reached. A single process leaves the loop to physical::runRotations.
 * Several ranks work in rounds: each computes its share, write packs it into bytes, allGatherText
 * exchanges them, and read unpacks them on every rank. The ranks then fold the same results and
 * must come to the same decision to stop, since a rank that left early would be missing from the
 * next exchange.
 */
#include "cli/shared_rotations.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qt::cli {
namespace {

using physical::CallRecord;
using physical::KernelCall;

// A kernel call's results as bytes, so that doubles travel bit for bit.
class Writer {
 public:
  // Copies the object's bytes as they lie in memory, so T must be trivially copyable and all ranks
  // must agree on its layout.
  template <class T>
  void put(const T& value) {
    text_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void put(const std::string& s) {
    put(static_cast<std::uint64_t>(s.size()));
    text_ += s;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}
  template <class T>
  T get() {
    T value;
    // memcpy because the position may be unaligned: after a 3-byte string at offset 0 the next
    // value starts at 8 + 3 = 11.
    std::memcpy(&value, text_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string getText() {
    const auto size = static_cast<std::size_t>(get<std::uint64_t>());
    std::string s = text_.substr(at_, size);
    at_ += size;
    return s;
  }
  bool more() const { return at_ < text_.size(); }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

// read must take the fields in this same order and with the same widths, since nothing in the
// bytes marks them.
void write(Writer& w, int call, const KernelCall& c) {
  w.put(static_cast<std::int32_t>(call));
  w.put(static_cast<std::int32_t>(c.results.rotations));
  w.put(static_cast<std::uint64_t>(c.results.out1.size()));
  for (double v : c.results.out1) w.put(v);
  // Sent without a length: read fills as many elements as its own fresh KernelCall has.
  for (double v : c.results.out) w.put(v);
  w.put(static_cast<std::uint64_t>(c.results.counts.size()));
  for (const physical::RotationCounts& n : c.results.counts) {
    w.put(n.launched);
    w.put(n.stepLimited);
    w.put(n.touched);
  }
  w.put(c.errorId);
  w.put(c.errorMessage);
  w.put(static_cast<std::uint64_t>(c.consoleLines.size()));
  for (const std::string& line : c.consoleLines) w.put(line);
  w.put(c.wallSeconds);
}

KernelCall read(Reader& r, int& call) {
  KernelCall c;
  call = r.get<std::int32_t>();
  c.results.rotations = r.get<std::int32_t>();
  c.results.out1.resize(static_cast<std::size_t>(r.get<std::uint64_t>()));
  for (double& v : c.results.out1) v = r.get<double>();
  for (double& v : c.results.out) v = r.get<double>();
  c.results.counts.resize(static_cast<std::size_t>(r.get<std::uint64_t>()));
  for (physical::RotationCounts& n : c.results.counts) {
    n.launched = r.get<double>();
    n.stepLimited = r.get<double>();
    n.touched = r.get<double>();
  }
  c.errorId = r.getText();
  c.errorMessage = r.getText();
  c.consoleLines.resize(static_cast<std::size_t>(r.get<std::uint64_t>()));
  for (std::string& line : c.consoleLines) line = r.getText();
  c.wallSeconds = r.get<double>();
  return c;
}

}  // namespace

SharedRun runShared(const physical::KernelInputs& base, const std::optional<physical::StoppingRule>& rule,
                    const physical::RunHooks& hooks, const Comm& comm) {
  SharedRun run;
  if (rule) run.convergence.emplace(*rule);
  if (comm.size() == 1) {
    physical::RunHooks withRule = hooks;
    // The program makes no other kernel call meanwhile: the calls beyond the stop may be
    // stopped at once.
    withRule.stopCallsBeyondTheEnd = true;
    if (run.convergence) {
      // Feeds only the newest cross section to the rule, so it counts on being asked once per
      // added rotation. The caller's own test is consulted only while the rule has not stopped.
      withRule.enough = [&run, &hooks](const physical::RotationAccumulator& done) {
        run.convergence->add(done.crossSections().back());
        return run.convergence->stopped() || (hooks.enough && hooks.enough(done));
      };
    }
    run.done = physical::runRotations(base, withRule);
    return run;
  }

  const int calls = physical::callCount(base);
  int next = 1;
  while (next <= calls) {
    // Without a rule a round is up to four calls per rank: 10 calls on 2 ranks go as 1 to 8, then
    // 9 and 10.
    const int round = run.convergence ? run.convergence->nextBlock() : std::min(calls - next + 1, 4 * comm.size());
    const int end = std::min(next + round, calls + 1);
    Writer mine;
    for (int call = next; call < end; ++call) {
      // With 3 ranks, rank 0 takes calls 1, 4, 7 and rank 1 takes 2, 5, 8; each call has one
      // owner.
      if ((call - 1) % comm.size() != comm.rank()) continue;
      if (comm.root() && hooks.beforeCall) hooks.beforeCall(call, calls);
      // An error is passed on with the results: every rank must reach the exchange.
      KernelCall c = physical::callKernel(physical::rotationScalars(base, call), base.atoms, comm.root() ? hooks.withinCall : nullptr,
                                          comm.root() ? hooks.withinCallUser : nullptr);
      write(mine, call, c);
    }
    std::vector<KernelCall> round_calls(static_cast<std::size_t>(end - next));
    for (const std::string& part : comm.allGatherText(mine.text())) {
      Reader reader(part);
      while (reader.more()) {
        int call = 0;
        KernelCall c = read(reader, call);
        round_calls[static_cast<std::size_t>(call - next)] = std::move(c);
      }
    }
    bool stop = false;
    // Results past the stop are dropped, errors included: if a round of calls 1 to 8 stops at call
    // 5, calls 6 to 8 leave no trace in run.done.
    for (int call = next; call < end && !stop; ++call) {
      KernelCall& c = round_calls[static_cast<std::size_t>(call - next)];
      // Thrown only after the exchange, when every rank holds the same error, so none is left
      // waiting.
      if (!c.errorId.empty()) throw physical::KernelError{c.errorId, c.errorMessage};
      // Like physical::runRotation's records: the scalar inputs only, the table is the base's.
      CallRecord record;
      record.inputs.scalar = physical::rotationScalars(base, call);
      record.call = std::move(c);
      run.done.add(std::move(record));
      if (hooks.afterCall) hooks.afterCall(run.done);
      if (run.convergence) {
        run.convergence->add(run.done.crossSections().back());
        stop = run.convergence->stopped();
      }
      // This hook is asked on every rank and has to answer alike on each.
      if (hooks.enough && hooks.enough(run.done)) stop = true;
    }
    if (stop) break;
    next = end;
  }
  return run;
}

}  // namespace qt::cli
