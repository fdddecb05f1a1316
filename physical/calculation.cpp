/*
 * Carries one calculation from the user's request to its JSON. A model is chosen and merged into
 * the request, one coordinate set becomes an ion with kernel inputs, the rotations run, and the
 * estimates are formed from the folded result. applyModel has to come before prepareCalculation
 * and settingsJson, because both read the merged settings rather than the model. The Calculation
 * is the shared state: prepareCalculation fills the ion, gas and inputs, runCalculation adds the
 * convergence, calls, estimates and time, and runJson only reads it.
 */
#include "physical/calculation.h"

#include <chrono>
#include <cmath>

namespace qt::physical {

// An empty name returns the gas's default at once, without the gas comparison below. Otherwise the
// path test comes first, so a name that counts as a path is never looked up among the embedded
// models.
Model chooseModel(const Request& o) {
  if (o.modelName.empty()) return defaultModel(o.physics.gas);
  Model model;
  if (isModelPath(o.modelName)) {
    model = readModelFile(o.modelName);
  } else if (const Model* embedded = findEmbeddedModel(o.modelName)) {
    // Copied, so the caller owns its model and the embedded one stays as it is.
    model = *embedded;
  } else {
    throw ModelChoiceError("--model: unknown model '" + o.modelName + "' (see --list-models)");
  }
  const GasPreset* gas = findGas(o.physics.gas);
  // Presets are compared by pointer, not by spelling, so two names that findGas resolves to the
  // same entry agree. A model without a gas, or a request whose gas is no preset, passes
  // unchecked.
  if (model.gas && gas != nullptr && findGas(*model.gas) != gas) {
    throw ModelChoiceError("--model: " + model.name + " is a model for " + *model.gas + ", not for " + gas->name);
  }
  return model;
}

// The model's values where the user gave none.
void applyModel(const Model& model, Request& o) {
  PhysicalSettings& s = o.physics;
  // Filled only when unset, and left unset if the model has none either. Once filled it looks like
  // the user's own value, so a second model applied to the same request would not replace it.
  if (!s.probeRadius && model.probeRadius) s.probeRadius = model.probeRadius;
  // The user's choice lives in the request's optionals, so from here on the values in the physics
  // settings are overwritten whatever they held.
  s.diffuseFraction = o.diffuseFraction.value_or(model.diffuseFraction);
  o.reflectionInUse = o.reflection.value_or(model.reflection);
  // Derived from the merged name, not from the user's option, so it also follows a model that asks
  // for cosine reflection. Every other name turns it off.
  s.cosineLaw = o.reflectionInUse == "cosine";
  s.reemission = o.reemission.value_or(model.reemission);
  s.launchEnergy = o.launchEnergy.value_or(model.launchEnergy);
  s.deltatenhance = o.deltatenhance.value_or(model.deltatenhance);
  IonOptions& ion = o.ion;
  // Asking for partial charges cancels the model's centroid rule; buildIon then keeps the file's
  // charges on the atoms.
  ion.modelCentroid = model.centroidCharge && !o.partialCharges;
  ion.modelName = model.name;
  ion.modelRadii = model.radii;
  ion.radiusOffset = model.radiusOffset;
  // A calibrated model's radii go before those in the file, unless the user asked for the file's.
  ion.modelRadiiFirst = model.calibrated && !o.fileRadii;
  // The label changes only when the model really alters element radii, by a table or by an offset.
  if (!model.radii.empty() || model.radiusOffset != 0.0) ion.elementRadiusSource = "model " + model.name;
}

Calculation prepareCalculation(const Request& request, const io::Structure& structure, std::size_t setIndex) {
  Calculation c;
  const int number = structure.sets.at(setIndex).number;
  // A set without a positive number is counted by position: index 2 becomes set 3.
  c.set = number > 0 ? number : static_cast<int>(setIndex) + 1;  // as the file numbers its sets
  c.ion = buildIon(structure, setIndex, request.ion);
  c.gas = gasState(request.physics);
  // An ion of unknown mass has an infinite massU, which stays infinite through the conversion to
  // kilograms.
  c.inputs = physicalInputs(request.physics, c.ion.table, c.ion.charge, c.ion.massU * kAtomicMassUnit);
  return c;
}

// Without a target the result is empty, and runCalculation then leaves the caller's hooks
// unchanged.
std::optional<StoppingRule> stoppingRule(const Request& request) {
  if (!request.target) return std::nullopt;
  StoppingRule rule;
  rule.target = *request.target;
  rule.maxRotations = request.maxRotations;
  return rule;
}

void finishCalculation(Calculation& c, const RotationAccumulator& done, double elapsedSeconds) {
  c.elapsed = elapsedSeconds;
  // Infinity is how buildIon marks an unknown mass, so the flag tells the estimate whether the
  // ion's mass can be used.
  c.est = done.estimate(c.gas.standardDensityRatio, !std::isinf(c.ion.massU));
  c.calls = done.calls();
}

void runCalculation(Calculation& c, const RunHooks& hooks, const std::optional<StoppingRule>& rule) {
  // A steady clock, so a change of the system time during a run cannot distort the elapsed time.
  const auto started = std::chrono::steady_clock::now();
  RunHooks withRule = hooks;
  if (rule) {
    // Replaces any convergence of an earlier run, so the rule starts without old values.
    c.convergence.emplace(*rule);
    // The lambda holds references to the calculation and the caller's hooks; both outlive
    // withRule, which ends with this function.
    withRule.enough = [&c, &hooks](const RotationAccumulator& done) {
      // Only the newest cross section is added, so the hook has to be called once for each
      // rotation folded in, and never before the first.
      c.convergence->add(done.crossSections().back());
      // Either side can end the run. The caller's hook may be empty, and it is not asked once the
      // rule has stopped.
      return c.convergence->stopped() || (hooks.enough && hooks.enough(done));
    };
  }
  const RotationAccumulator done = runRotations(c.inputs, withRule);
  // The time is taken before finishCalculation starts, so forming the estimates is not counted.
  finishCalculation(c, done, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

Json modelJson(const Model& model) {
  return {{"name", model.name},
          {"version", model.version},
          {"gas", model.gas ? Json(*model.gas) : Json(nullptr)},
          {"calibrated", model.calibrated},
          {"description", model.description},
          {"source", model.source},
          {"charge_placement", model.centroidCharge ? "centroid" : "file"},
          {"provenance", model.provenance}};
}

// Expects the request after applyModel, since the sampling and reflection values are read from
// their merged places.
Json settingsJson(const Request& o, const Model& model) {
  const PhysicalSettings& s = o.physics;
  Json j = Json::object();
  j["model"] = model.name;
  j["gas"] = findGas(s.gas)->name;
  j["temperature_K"] = number(s.temperature);
  j["pressure_Pa"] = number(s.pressure);
  j["gas_mass_u"] = s.gasMass ? number(*s.gasMass) : Json(nullptr);
  j["polarizability_A3"] = s.polarizability ? number(*s.polarizability) : Json(nullptr);
  // Asked of gasState because the setting itself may still be unset after the model is applied.
  j["probe_radius_A"] = number(gasState(s).probeRadius);
  j["charge"] = s.charge ? number(*s.charge) : Json(nullptr);
  j["ion_mass_u"] = s.ionMass ? number(*s.ionMass) : Json(nullptr);
  j["no_charges"] = o.ion.noCharges;
  j["charge_state"] = o.ion.chargeState ? Json(*o.ion.chargeState) : Json(nullptr);
  j["charge_placement"] = o.ion.chargeState ? Json(o.ion.chargePlacement) : Json(nullptr);
  j["rescale_charges"] = o.ion.rescaleCharges;
  j["partial_charges"] = o.partialCharges;
  j["element_radii"] = o.ion.elementRadii;
  j["file_radii"] = o.fileRadii;
  j["radii_file"] = o.radiiFile.empty() ? Json(nullptr) : Json(o.radiiFile);
  j["trajectories_per_rotation"] = number(s.trajectories.value_or(kDefaultTrajectories));
  // With a target the count is not known beforehand, so it is null and max_rotations gives the
  // limit instead. Axes mean three rotations, whatever count was set.
  j["rotations"] = o.target ? Json(nullptr) : number(s.axes ? 3.0 : s.rotations.value_or(kDefaultRotations));
  j["target_error"] = o.target ? Json{{"value", number(o.target->value)}, {"relative", o.target->relative}} : Json(nullptr);
  j["max_rotations"] = o.target ? Json(o.maxRotations) : Json(nullptr);
  j["axes"] = s.axes;
  j["seed"] = number(s.seed);
  j["diffuse_fraction"] = number(s.diffuseFraction);
  j["reflection"] = o.reflectionInUse;
  j["reemission"] = s.reemission;
  j["launch_energy_kT"] = number(s.launchEnergy);
  j["deltatenhance"] = number(s.deltatenhance);
  j["multiplier"] = number(s.multiplier);
  j["boxdomain_A"] = s.boxdomain ? number(*s.boxdomain) : Json(nullptr);
  j["kappa_m4"] = s.kappa ? number(*s.kappa) : Json(nullptr);
  j["vc_m_per_s"] = s.vc ? number(*s.vc) : Json(nullptr);
  j["threads"] = o.threads > 0 ? Json(o.threads) : Json(nullptr);
  return j;
}

Json runJson(const Calculation& run, int threads) {
  const Estimates& est = run.est;
  Json j = Json::object();
  j["set"] = run.set;
  j["atoms"] = run.inputs.atoms.rows;
  j["ion"] = {{"charge", number(run.ion.charge)},
              {"charge_source", run.ion.chargeSource},
              {"charge_placement", run.ion.chargePlacement},
              {"charge_sites", run.ion.chargeSites},
              {"partial_charges", run.ion.partialCharges},
              {"partial_charge_sum", number(run.ion.partialSum)},
              {"mass_u", number(run.ion.massU)},
              {"mass_source", run.ion.massSource},
              {"radius_source", run.ion.radiusSource}};
  j["gas"] = {{"mass_kg", number(run.gas.mass)},
              {"polarizability_A3", number(run.gas.polarizability)},
              {"probe_radius_A", number(run.gas.probeRadius)},
              {"number_density_m3", number(run.gas.numberDensity)},
              {"mass_density_kg_m3", number(run.gas.massDensity)},
              {"density_over_standard", number(run.gas.standardDensityRatio)}};
  Json perRotation = Json::array();
  for (double value : est.ccsPerRotation) perRotation.push_back(number(value));
  j["results"] = {{"ccs_A2", number(est.ccs)},
                  {"ccs_std_error_A2", number(est.ccsStdError)},
                  {"ccs_mean_A2", number(est.ccsMean)},
                  {"ccs_harmonic_mean_A2", number(est.ccsHarmonic)},
                  {"ccs_per_rotation_A2", std::move(perRotation)},
                  {"mobility_cm2_per_Vs", number(est.mobility)},
                  {"mobility_std_error", number(est.mobilityStdError)},
                  {"reduced_mobility_cm2_per_Vs", number(est.reducedMobility)},
                  {"reduced_mobility_std_error", number(est.reducedMobilityStdError)},
                  {"rotations", est.ccsPerRotation.size()},
                  {"rotations_left_out", est.leftOut},
                  {"trajectories_per_rotation", number(run.inputs[N_total])},
                  {"trajectories_launched", number(est.trajectories)},
                  {"trajectories_step_limited", number(est.stepLimited)},
                  {"trajectories_touching", number(est.touched)},
                  {"seed", number(run.inputs[seedn])},
                  {"threads", threads},
                  {"wall_time_s", number(run.wallSeconds())}};
  // The key is written in both cases, null without a stopping rule, so a reader can rely on
  // finding it.
  if (run.convergence) {
    const Convergence& c = *run.convergence;
    j["results"]["target_error"] = {{"value", number(c.rule().target.value)},
                                    {"relative", c.rule().target.relative},
                                    {"target_A2", number(c.targetAbsolute())},
                                    {"reached", c.reached()},
                                    {"min_rotations", c.rule().minRotations},
                                    {"block", c.rule().block},
                                    {"max_rotations", c.rule().maxRotations}};
  } else {
    j["results"]["target_error"] = nullptr;
  }
  Json warnings = Json::array();
  for (const std::string& line : consoleLines(run.calls)) warnings.push_back(line);
  j["kernel_console"] = std::move(warnings);
  j["kernel_inputs"] = inputsJson(run.inputs);
  Json calls = Json::array();
  // Seed and rotation count come from each record's own inputs, because the calls differ in them;
  // kernel_inputs above holds the values as first prepared.
  for (const CallRecord& record : run.calls) {
    // Two parallel arrays in rotation order: entry k of both belongs to rotation k of this call.
    Json stepLimited = Json::array(), touched = Json::array();
    for (const RotationCounts& c : record.call.results.counts) {
      stepLimited.push_back(number(c.stepLimited));
      touched.push_back(number(c.touched));
    }
    calls.push_back({{"seedn", number(record.inputs[seedn])},
                     {"n_rotations", number(record.inputs[n_rotations])},
                     {"outputs", outputsJson(record.call.results)},
                     {"step_limited_per_rotation", std::move(stepLimited)},
                     {"touching_per_rotation", std::move(touched)}});
  }
  j["kernel_calls"] = std::move(calls);
  return j;
}

}  // namespace qt::physical
