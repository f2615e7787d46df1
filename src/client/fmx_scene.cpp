#include "client/fmx_scene.h"

#include <algorithm>

namespace qelt {

TFmxControl::~TFmxControl() {
  for (auto& c : children_) c->parent_ = nullptr;
}

void TFmxControl::SetParent(TFmxControl* p) {
  if (p == parent_) return;
  // Kept alive across the move: the old parent may hold the only reference.
  std::shared_ptr<TFmxControl> self = weak_from_this().lock();
  if (parent_) {
    auto& kids = parent_->children_;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == this; }),
               kids.end());
  }
  parent_ = p;
  if (p && self) p->children_.push_back(std::move(self));
}

}  // namespace qelt
