// The root of every object that a list, pool or bus may own and free.
#pragma once

namespace qelt {

class TObject {
 public:
  virtual ~TObject() = default;
};

}  // namespace qelt
