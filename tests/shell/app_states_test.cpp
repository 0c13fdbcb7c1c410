// The application handle's managed states when it goes.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kovra::app {
namespace {

// What went, and whether the state managed just before it was still there.
struct Goings {
  std::vector<std::string> order;
};

template <int N>
struct Layer {
  App* app;
  Goings* goings;
  std::string name;
  ~Layer() {
    bool older_there = true;
    if constexpr (N > 0) older_there = app->try_state<Layer<N - 1>>() != nullptr;
    goings->order.push_back(name + (older_there ? "" : " (older gone)"));
  }
};

template <int N>
void add(App& app, Goings& goings, std::string name) {
  app.manage(std::make_unique<Layer<N>>(&app, &goings, std::move(name)));
}

// A state may hold threads that use the states it was made from (the folder
// watch feeds the indexer): those are still there while it goes.
TEST(AppStates, GoNewestFirstWhileTheOlderOnesAreStillThere) {
  Goings goings;
  {
    App app;
    add<0>(app, goings, "config");
    add<1>(app, goings, "index");
    add<2>(app, goings, "watch");
    add<3>(app, goings, "sessions");
    add<4>(app, goings, "phone");
    add<5>(app, goings, "tunnel");
    add<6>(app, goings, "scheduler");
    add<7>(app, goings, "quit");
  }
  EXPECT_EQ(goings.order, (std::vector<std::string>{"quit", "scheduler", "tunnel", "phone", "sessions", "watch",
                                                    "index", "config"}));
}

// A state managed again replaces the first at once and counts as the newest.
TEST(AppStates, AReplacedStateGoesAtOnceAndItsSuccessorCountsAsNewest) {
  Goings goings;
  {
    App app;
    add<0>(app, goings, "config");
    add<1>(app, goings, "first index");
    add<2>(app, goings, "watch");
    add<1>(app, goings, "second index");
    EXPECT_EQ(goings.order, std::vector<std::string>{"first index"});
    EXPECT_EQ(app.try_state<Layer<1>>()->name, "second index");
  }
  EXPECT_EQ(goings.order,
            (std::vector<std::string>{"first index", "second index", "watch (older gone)", "config"}));
}

}  // namespace
}  // namespace kovra::app
