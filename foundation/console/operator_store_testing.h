// What tests and fuzz targets read of an OperatorStore beyond its API.
#pragma once

#include "foundation/console/operator_store.h"

namespace ostrel::console {

class OperatorStoreTesting {
 public:
  // The record in memory.
  static OperatorRecord record(const OperatorStore& store) { return store.record(); }
};

}  // namespace ostrel::console
