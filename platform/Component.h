// Owner-based lifetime for non-visual components.
//
// A component created with an owner is destroyed by that owner's destructor,
// after the owner's own destructor body has run and in the reverse order of
// creation. A component destroyed earlier removes itself from its owner.
// Not thread-safe: components are created and destroyed on one thread.
#pragma once

#include <algorithm>
#include <vector>

namespace orb {

class TComponent {
public:
    explicit TComponent(TComponent* owner) : owner_(owner)
    {
        if (owner_)
            owner_->owned_.push_back(this);
    }

    virtual ~TComponent()
    {
        while (!owned_.empty()) {
            TComponent* child = owned_.back();
            owned_.pop_back();
            child->owner_ = nullptr;
            delete child;
        }
        if (owner_) {
            auto& list = owner_->owned_;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
    }

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }

private:
    TComponent* owner_;
    std::vector<TComponent*> owned_;
};

}  // namespace orb
