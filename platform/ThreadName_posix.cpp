#include "platform/Thread.h"

#include <pthread.h>

namespace orb {

void NameThisThread(const std::string& name)
{
    // A longer name is refused whole (ERANGE).
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace orb
