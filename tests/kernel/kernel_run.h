// Whole kernel calls through the public C interface on the shipped example ions: the call
// set-up of examples/kernel_call.h (nitrogen at 298.15 K and 1 atm) and the ions' charges
// and masses.
#pragma once

#include "examples/example_table.h"
#include "examples/kernel_call.h"

namespace qt_test {

using qt_examples::AtomTable;
using qt_examples::examplePath;
using qt_examples::readAtomTable;
using qt_examples::callQuintarel;
using qt_examples::Inputs;
using qt_examples::kAtomicMass;
using qt_examples::makeTable;
using qt_examples::Results;
using qt_examples::runQuintarel;

// The shipped examples with the charge and mass that go with them.
struct ExampleIon {
  const char* name;  // case name
  const char* file;
  double z;
  double massU;  // ion mass, u
};

inline const ExampleIon kOneChargeIon{"ondansetron_one_charge", "ondansetron.table", 1.0, 294.37};
inline const ExampleIon kTwoChargeIon{"c60_two_charges", "c60_2plus.table", 2.0, 720.66};
inline const ExampleIon kManyChargeIon{"tma_many_charges", "tma.table", 1.0, 74.14};

inline Inputs inputsFor(const ExampleIon& ion) {
  Inputs in;
  in.z = ion.z;
  in.m_w = ion.massU * kAtomicMass;
  return in;
}

}  // namespace qt_test
