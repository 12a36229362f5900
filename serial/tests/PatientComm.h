// The serial port component with its port's time-outs lengthened, for a
// test that tells a call that ends at once from one that waits for them by
// the clock: a long time-out lets the bound be wide, however busy the
// machine is.
#pragma once

#include "serial/Comm.h"

namespace orb::test {

class TPatientComm : public TComm {
public:
    using TComm::TComm;
    // Once open; the component sets its own again at the next open.
    bool LengthenTimeouts()
    {
        COMMTIMEOUTS t{};
        t.ReadTotalTimeoutConstant = 60000;
        t.WriteTotalTimeoutConstant = 60000;
        return Api().SetCommTimeouts(Handle(), &t);
    }
};

}  // namespace orb::test
