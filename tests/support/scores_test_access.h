// Reaching the statistics object's private steps and lists from the tests.
#ifndef WVUNEK_TEST_SCORES_TEST_ACCESS_H
#define WVUNEK_TEST_SCORES_TEST_ACCESS_H

#include <gtest/gtest.h>

#include <map>

#include "wvunek_funcs.h"

// Orders HKLs by h, then k, then l, which gives std::map a strict weak ordering; for example,
// (1,5,0) sorts before (2,0,0), and (1,2,3) before (1,2,4).
struct hkl_less {
  bool operator()(const clipper::HKL& a, const clipper::HKL& b) const {
    if (a.h() != b.h())
      return a.h() < b.h();
    if (a.k() != b.k())
      return a.k() < b.k();
    return a.l() < b.l();
  }
};
// Maps each reflection index to one float, such as the E value that set_lookup stores for it.
typedef std::map<clipper::HKL, float, hkl_less> value_of_hkl;

// Reaches the statistics object's private steps and lists.
class vunek_scores_test_access {
 public:
  // Each static member forwards to a private member of vunek_scores, which compiles only if
  // vunek_scores declares this class a friend.
  static Vunek_Error* calculate_Evalues(vunek_scores& s) { return s.calculate_Evalues(); }
  static Vunek_Error* expand_to_P1(vunek_scores& s) { return s.expand_to_P1(); }
  static Vunek_Error* read_covering(vunek_scores& s) { return s.read_icosahedral_covering_data(); }
  static void single_average(vunek_scores& s, double theta, double delta, double& mean,
                             double& count) {
    // The calculation is expected to return 1. Any other value records a non-fatal failure, and
    // mean and count are still passed back.
    EXPECT_EQ(s.calculate_single_average(theta, delta, &mean, &count), 1);
  }
  static bool contains(const vunek_scores& s, float min, float val, float max) {
    return s.contains(min, val, max);
  }
  static const vunek_esige_data& e_values(const vunek_scores& s) {
    return *s.hkldata_esige_originalspg;
  }
  static const vunek_esige_data& lookup(const vunek_scores& s) { return *s.hkldata_esige_p1; }
  static const clipper::HKL_info& hkls_p1(const vunek_scores& s) { return *s.hkls_p1; }
  // Puts E values straight into the lookup list, as if normalised.
  static void set_lookup(vunek_scores& s, const clipper::HKL_info& hkls,
                         const value_of_hkl& e_of) {
    // init resets the lookup list to the given reflections and cell before any values are stored.
    // Every E gets sigE 0.1, and a reflection the list rejects fails the test through ASSERT_TRUE,
    // which returns only from set_lookup.
    s.hkldata_esige_p1->init(hkls, hkls.cell());
    for (const auto& he : e_of) {
      clipper::datatypes::E_sigE<float> e;
      e.E() = he.second;
      e.sigE() = 0.1f;
      ASSERT_TRUE(s.hkldata_esige_p1->set_data(he.first, e));
    }
  }
};

#endif
