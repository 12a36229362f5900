/*
 * Sets a fixed below-normal priority on the calling thread, so repeating it changes nothing.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/Thread.h"

namespace orb {

void LowerThisThreadsPriority()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace orb
