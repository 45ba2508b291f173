#pragma once
// A session restored from a snapshot that must restore; the test stops otherwise.

#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tillerwise::core::testing {

inline model::CoreSession restore(portable_state::CoreStateSnapshot snapshot) {
    auto session = model::CoreSession::from_snapshot(std::move(snapshot));
    if (!session) {
        ADD_FAILURE() << session.error().front().message;
        std::abort();
    }
    return std::move(*session);
}

}  // namespace tillerwise::core::testing
