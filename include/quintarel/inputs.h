/*
 * The kernel's 27 inputs, in argument order: the one list from which the named interface
 * (QuintarelInputs, Quintarel_inputName), the library's and the program's tables and the
 * raw-mode JSON keys are made.
 *
 *   QUINTAREL_INPUTS(SCALAR, TABLE)
 *     SCALAR(name, unit, meaning)   a double
 *     TABLE(name, unit, meaning)    the atom table (DATA_atoms), column-major rows
 *
 * docs/physics.md says which physical values to pass.
 */
#ifndef QUINTAREL_INPUTS_H
#define QUINTAREL_INPUTS_H

/* Each row expands to one call of the macro passed as SCALAR or TABLE, in argument order.
   QuintarelInputs passes field makers, so the Kappa row becomes a double named Kappa, and the
   DATA_atoms row becomes a pointer plus DATA_atoms_rows and DATA_atoms_cols. Rows have no
   separators between them, so the passed macros must supply their own semicolons or commas. Names
   are used as field identifiers and must stay valid and distinct. Moving a row shifts the index of
   the rows it passes and breaks the match with the parameter list of Quintarel. */
#define QUINTAREL_INPUTS(SCALAR, TABLE)                                                              \
  SCALAR(boxdomain, "angstrom", "launch margin around a single charge; 1 selects a fixed one-unit widening") \
  SCALAR(deltatenhance, "1", "time-step divisor near atoms (larger: smaller steps)")                  \
  SCALAR(random_C, "0 or 1", "1: speed after a diffuse contact drawn at T0; 0: v_c2")                 \
  SCALAR(diffusive, "0 or 1", "direction after a diffuse contact: 1 cosine law, 0 mirror")            \
  SCALAR(multiplier, "1", "largest number of flights (contacts) of one trajectory")                  \
  SCALAR(U_vel, "m/s", "drift velocity; returned unchanged as out5")                                  \
  SCALAR(z, "e", "charge number of the ion")                                                          \
  SCALAR(e, "C", "elementary charge")                                                                 \
  SCALAR(m_w, "kg", "ion mass (+inf: unknown; the cross section does not depend on it)")             \
  SCALAR(Kb, "J/K", "Boltzmann constant")                                                             \
  SCALAR(T0, "K", "gas temperature")                                                                  \
  SCALAR(N_total, "1", "trajectories per rotation")                                                   \
  SCALAR(rho_g, "kg/m^3", "gas mass density N m_gas")                                                \
  SCALAR(Kappa, "m^4", "field-search scale, alpha e^2 / (8 pi eps0 k T) for the physical value")     \
  SCALAR(n_rotations, "1", "number of rotations (3 with RezuvoVE = 0)")                               \
  SCALAR(Force_const, "m^6/s^2", "polarization constant alpha e^2 / (2 pi eps0 m_gas); 0: none")      \
  SCALAR(a, "1", "fraction of diffuse contacts, the others specular")                                \
  SCALAR(m_gas, "kg", "gas molecule mass")                                                            \
  SCALAR(v_c, "m/s", "time-step speed scale (the mean thermal speed)")                                \
  SCALAR(v_c2, "m/s", "speed after a diffuse contact when random_C = 0; 0 keeps the incident speed")  \
  SCALAR(v_c_return, "m/s", "no effect when diffusive is 0 or 1")                                     \
  TABLE(DATA_atoms, "angstrom, e", "atom table, one row per atom: x, y, z, radius[, charge]")         \
  SCALAR(Number_atoms, "1", "rows of DATA_atoms")                                                     \
  SCALAR(r_probe, "angstrom", "probe radius added to every atom radius")                              \
  SCALAR(v_c_t, "m/s", "most probable gas speed sqrt(2 k T0 / m_gas)")                                \
  SCALAR(seedn, "1", "seed of the random streams, a whole number")                                    \
  SCALAR(RezuvoVE, "0 or 1", "1: n_rotations random orientations; 0: the three axis orientations")

/* Written by hand, not computed from the list, so it must change together with the rows: 26 SCALAR
   and one TABLE. Zero-based positions therefore run from 0 (boxdomain) to 26 (RezuvoVE), with
   DATA_atoms at 21. It counts inputs, not struct fields: the table row makes three fields, so
   QuintarelInputs has 29. */
#define QUINTAREL_INPUT_COUNT 27

#endif /* QUINTAREL_INPUTS_H */
