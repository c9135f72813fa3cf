// The runs that hand their points to a sink give exactly the points the
// held trajectories of the same runs store, with the same step counts, on
// every integrator and on both roads of each (with and without events).
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kivo_solve/solve/integrator/bdf_sim.hpp"
#include "kivo_solve/solve/integrator/esdirk_dae.hpp"
#include "kivo_solve/solve/integrator/radau_dae.hpp"
#include "kivo_solve/solve/integrator/radau_dae_fixture.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator {
namespace {

using namespace kivo_structure::test_support;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;
using kivo_numeric::trajectory::PointSink;
using kivo_numeric::trajectory::Trajectory;

// Keeps copies of the points it is given.
struct Recorder final : PointSink {
  Trajectory held;
  void take(double time, std::span<const double> row) override {
    held.t.push_back(time);
    held.y.emplace_back(row.begin(), row.end());
  }
  void discard() override { held = {}; }
};

// h' = v, v' = -9.81 from (10, 0); h < 0 sets v := -0.8 v; a discrete count
// raised by a clock every 0.5 s.
Flat ball() {
  Flat f;
  const SymId h = var(f, "h", VarRole::State, 10.0);
  const SymId v = var(f, "v", VarRole::State, 0.0);
  const SymId n = var(f, "n", VarRole::Discrete, 0.0);
  f.eqs = {eq(RExpr::der(h), S(v)), eq(RExpr::der(v), C(-9.81))};
  auto add = [&](EventTrigger trigger, EventAction action) {
    FlatEvent ev;
    ev.trigger = std::move(trigger);
    ev.actions = {std::move(action)};
    f.events.push_back(std::move(ev));
  };
  add(EventTrigger::Compare{S(h), CmpOp::Lt, C(0.0)}, EventAction{v, RExpr::mul(C(-0.8), S(v)), ActionKind::Reinit});
  add(EventTrigger::ClockTick{0.5, 0.5}, EventAction{n, RExpr::add(S(n), C(1.0)), ActionKind::Assign});
  return f;
}

// The ball with an algebraic e = 2 h + 1 that no event reads: a trivial row
// the integrators take out, whose unknown every stored row must carry.
Flat ball_with_alias() {
  Flat f = ball();
  const SymId e = var(f, "e", VarRole::Algebraic, 0.0);
  f.push_eq(RExpr::sub(S(e), RExpr::add(RExpr::mul(C(2.0), S(f.vars[0].sym)), C(1.0))));
  return f;
}

// x' = -k x with a discrete k = 2 and no events: the discrete unknown is
// no unknown of the integrator but a column of every row.
Flat decay() {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId k = var(f, "k", VarRole::Discrete, 2.0);
  f.push_eq(RExpr::add(RExpr::der(x), RExpr::mul(S(k), S(x))));
  return f;
}

// A run with or without a sink: the trajectory it returns.
using Runner = std::function<kivo_core::Result<Trajectory, SolveError>(const Flat&, double, PointSink*)>;

kivo_core::Result<Trajectory, SolveError> first_of(auto r) {
  if (!r.ok()) return kivo_core::err(std::move(r).error());
  return std::move(r->first);
}

TEST(PointSink, StreamedRunsHandOverTheHeldPoints) {
  const Runner bdf = [](const Flat& f, double t1, PointSink* sink) {
    bdf::BdfOptions o;
    o.abstol = o.reltol = 1e-8;
    o.dense_max = 4;  // the sparse road
    return sink ? first_of(bdf_sim::simulate_bdf_with_stats_into(f, 0.0, t1, o, std::nullopt, *sink))
                : first_of(bdf_sim::simulate_bdf_with_stats(f, 0.0, t1, o, std::nullopt));
  };
  // The same with the points handed to the sink on a helper thread.
  const Runner bdf_apart = [](const Flat& f, double t1, PointSink* sink) {
    bdf::BdfOptions o;
    o.abstol = o.reltol = 1e-8;
    o.dense_max = 4;
    o.sink_apart = true;
    return sink ? first_of(bdf_sim::simulate_bdf_with_stats_into(f, 0.0, t1, o, std::nullopt, *sink))
                : first_of(bdf_sim::simulate_bdf_with_stats(f, 0.0, t1, o, std::nullopt));
  };
  const Runner radau = [](const Flat& f, double t1, PointSink* sink) {
    radau_dae::RadauOptions o;
    o.hmax = 0.05;
    const auto mode = radau_dae::RadauJacobianMode::Auto;
    return sink ? first_of(radau_dae::simulate_radau_with_mode_into(f, 0.0, t1, o, std::nullopt, mode, *sink))
                : first_of(radau_dae::simulate_radau_with_mode(f, 0.0, t1, o, std::nullopt, mode));
  };
  // The same with the rows handed to the sink on a helper thread, where the
  // run has no events (the ball's runs keep them on this thread).
  const Runner radau_apart = [](const Flat& f, double t1, PointSink* sink) {
    radau_dae::RadauOptions o;
    o.hmax = 0.05;
    const auto mode = radau_dae::RadauJacobianMode::Auto;
    return sink ? first_of(radau_dae::simulate_radau_with_mode_into(f, 0.0, t1, o, std::nullopt, mode, *sink, {}, true))
                : first_of(radau_dae::simulate_radau_with_mode(f, 0.0, t1, o, std::nullopt, mode));
  };
  const Runner esdirk = [](const Flat& f, double t1, PointSink* sink) {
    esdirk_dae::EsdirkOptions o;
    o.abstol = 1e-8;
    o.reltol = 1e-6;
    return sink ? first_of(esdirk_dae::simulate_esdirk_with_stats_into(f, 0.0, t1, o, std::nullopt, *sink))
                : first_of(esdirk_dae::simulate_esdirk_with_stats(f, 0.0, t1, o, std::nullopt));
  };
  const radau_dae::fixture::Ladder plain(12, false), algebraic(6, true);
  // Long enough for the Radau rows to go to a sink on a helper thread.
  const radau_dae::fixture::Ladder long_algebraic(1100, true);
  const Flat bouncing = ball(), decaying = decay(), aliased = ball_with_alias();
  struct Case {
    std::string name;
    const Runner* run;
    const Flat* model;
    double t1;
    bool alias = false;  // rows are (h, v, n, e) with e = 2 h + 1
  };
  const Case cases[] = {
      {"bdf ladder", &bdf, &algebraic.f, 0.05},   {"bdf ball", &bdf, &bouncing, 3.0},
      {"bdf decay", &bdf, &decaying, 1.0},        {"bdf ball alias", &bdf, &aliased, 3.0, true},
      {"bdf ladder apart", &bdf_apart, &algebraic.f, 0.05}, {"bdf decay apart", &bdf_apart, &decaying, 1.0},
      {"bdf plain ladder apart", &bdf_apart, &plain.f, 0.05},
      {"radau ladder", &radau, &plain.f, 0.05},   {"radau ball", &radau, &bouncing, 3.0},
      {"radau algebraic ladder", &radau, &algebraic.f, 0.05},
      {"radau ball alias", &radau, &aliased, 3.0, true},
      {"radau ladder apart", &radau_apart, &plain.f, 0.05},
      {"radau algebraic ladder apart", &radau_apart, &algebraic.f, 0.05},
      {"radau decay apart", &radau_apart, &decaying, 1.0},
      {"radau ball alias apart", &radau_apart, &aliased, 3.0, true},
      {"radau long algebraic ladder", &radau, &long_algebraic.f, 2e-5},
      {"radau long algebraic ladder apart", &radau_apart, &long_algebraic.f, 2e-5},
      {"esdirk ladder", &esdirk, &algebraic.f, 0.05}, {"esdirk ball", &esdirk, &bouncing, 3.0},
      {"esdirk ball alias", &esdirk, &aliased, 3.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = (*c.run)(*c.model, c.t1, nullptr);
    ASSERT_TRUE(held.ok()) << held.error().text();
    Recorder recorder;
    auto streamed = (*c.run)(*c.model, c.t1, &recorder);
    ASSERT_TRUE(streamed.ok()) << streamed.error().text();
    EXPECT_GT(held->size(), 3u);
    EXPECT_EQ(recorder.held.t, held->t);
    EXPECT_EQ(recorder.held.y, held->y);
    // The streamed trajectory keeps no points, only their count and the steps.
    EXPECT_TRUE(streamed->t.empty());
    EXPECT_TRUE(streamed->y.empty());
    EXPECT_EQ(streamed->size(), held->size());
    EXPECT_EQ(streamed->steps, held->steps);
    // Every stored row holds all unknowns of the model, also those the
    // integrator did not carry.
    for (std::size_t k = 0; k < recorder.held.y.size(); ++k) {
      const std::vector<double>& row = recorder.held.y[k];
      ASSERT_EQ(row.size(), c.model->vars.size()) << "point " << k;
      if (c.alias) {
        EXPECT_NEAR(row[3], 2.0 * row[0] + 1.0, 1e-12) << "point " << k << " t " << recorder.held.t[k];
      }
    }
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator
