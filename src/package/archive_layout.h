// Where a build lies in an update archive. The publisher packs it so and the
// updater looks for it so; this is the one place that says where.
#pragma once

namespace bm {

// An archive may carry the build inside this top folder or at its top level;
// the publisher always packs it inside.
inline constexpr char kTopFolder[] = "Brackmoss";

}  // namespace bm
