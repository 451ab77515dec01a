#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class Model;

// Transition matrices and tip tables of recently seen branch lengths. Most branches of a
// combine have not changed since their matrices were last formed (only the branches a move
// or a Newton step touched have), and most Newton steps on a tip's branch start from a length
// an earlier optimisation of that branch ended on, so forming them again is wasted
// exponentials and products.
//
// An entry is found by the values it is a function of, compared bit for bit: the length, the
// model's frequencies, rates, category rates and proportion of invariable sites, and the
// model settings' flags that decide how they combine. So a hit returns exactly what the model
// would compute, whichever Model object (every individual owns one) formed it, and no change
// of a model value can leave a stale entry behind: it only stops matching.
//
// Direct-mapped: a length's slot comes from a hash of its key, and a new key evicts the one
// there. Two sides of one combine are looked up one after the other; `keep` names the slot the
// first one got, so that the second never evicts it (it then uses a spare slot, uncached).
class TransitionCache {
 public:
  // What an entry holds: the matrices P, with their tip table (BuildTipTable, allBases 1)
  // formed on first use; or the three tip tables of P, dP/dt and d2P/dt2 of a Newton step on
  // a tip's branch (allBases 1, 0, 0), from Model::CalcDerivatives.
  enum class Kind { kTransitions, kDerivativeTables };

  // Sizes the cache for `numRates` categories and trees of `numTaxa` taxa (at set-up: nothing
  // allocates afterwards) and forgets every entry. numTaxa 0 sizes it for any tree.
  void Reset(int numRates, Kind kind = Kind::kTransitions, int numTaxa = 0);
  int NumSlots() const { return numSlots; }

  // The slot holding what `length` under `model` gives (formed now on a miss), never `keep`
  // unless that slot already holds it; -1 keeps nothing.
  int Find(Model& model, double length, int keep);
  // kTransitions: R row-major 4 x 4 matrices, valid until the slot is found for another key.
  const double* Pmats(int slot) const { return &pmats[static_cast<std::size_t>(slot) * pmatSize]; }
  // kTransitions: the tip table of the slot's matrices, built on first use.
  const double* TipTable(int slot);
  bool HasTipTable(int slot) const { return hasTipTable[static_cast<std::size_t>(slot)] != 0; }
  // kDerivativeTables: the tip table of P (order 0), dP/dt (1) or d2P/dt2 (2).
  const double* DerivativeTable(int slot, int order) const {
    return &tipTables[(static_cast<std::size_t>(slot) * 3 + static_cast<std::size_t>(order)) *
                      tableSize];
  }

  int64_t Hits() const { return hits; }
  int64_t Misses() const { return misses; }

 private:
  void Form(Model& model, double length, int slot);

  Kind kind = Kind::kTransitions;
  int numSlots = 0;  // of the cache proper; one more, the spare, serves a key whose slot is kept
  int numRates = 0;
  int keySize = 0;
  std::size_t pmatSize = 0, tableSize = 0;
  std::vector<double> keys;  // keySize doubles per slot
  std::vector<double> pmats;  // per slot (kTransitions), or one set of three to build from
  std::vector<double> tipTables;  // per slot one table, or three
  std::vector<unsigned char> filled, hasTipTable;
  std::vector<double> probe;  // the key being looked up
  int64_t hits = 0, misses = 0;
};
