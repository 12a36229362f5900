// Byte streams: the data of a file transfer.
//
// TStream is what a transfer reads from or writes to: a file the server
// opened, or whatever a hook supplies. A stream is used by one thread at a
// time. Read returns the bytes read (0 at the end) and raises on a read
// failure; Write returns the bytes stored, fewer than asked when the medium
// is full, and raises on any other failure.
//
// TFileStream opens files with sharing rules: each open file states what it
// does (read, write) and what it denies to other openers (write,
// everything); an open that conflicts with a file already open fails. On
// Linux the rules hold inside this process (files told apart by device and
// inode, so two names for one file conflict too); on Windows they are the
// system's share modes and hold for every program.
#pragma once

#include "platform/Exception.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orb {

class TStream {
public:
    virtual ~TStream() = default;
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    virtual std::int64_t Position() const = 0;
    virtual void SetPosition(std::int64_t position) = 0;
    virtual std::int64_t Size() const = 0;
};

// Bytes in memory; grows on writes past its end.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override { position_ = std::size_t(position); }
    std::int64_t Size() const override { return std::int64_t(data_.size()); }
    const std::vector<std::uint8_t>& Data() const { return data_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
};

enum TShareMode {
    smDenyNone,   // others may read and write
    smDenyWrite,  // others may read
    smExclusive,  // others may do nothing
};

class TFileStream : public TStream {
public:
    // Opens an existing file for reading. Raises EFOpenError.
    static TFileStream* OpenRead(const std::string& path, TShareMode share);
    // Creates the file, or truncates it when it exists, for reading and
    // writing. Raises EFCreateError; a conflict leaves an existing file as it
    // was.
    static TFileStream* Create(const std::string& path, TShareMode share);
    // The same for a relative path that must stay beneath the working
    // directory: no name that NameLeadsOut refuses, no component, symbolic
    // links included, may lead out of it,
    // and only a regular file is opened (a FIFO or a device would block or
    // never end). On Windows no reparse point (symbolic link, junction) may
    // lead out either, and no component may be a device name (CON, NUL,
    // COM1, LPT1, ... with or without an extension: "nul.dat"). Such a path
    // raises EFAccessRefused before anything is read or written; every other
    // failure is as above.
    static TFileStream* OpenReadBeneath(const std::string& path, TShareMode share);
    // The same beneath `folder` rather than the working directory.
    static TFileStream* OpenReadBeneath(const std::string& folder, const std::string& path, TShareMode share);
    static TFileStream* CreateBeneath(const std::string& path, TShareMode share);
    // The same for a file that must not exist yet: made in one step with the
    // system's exclusive creation, so that nothing already there (a file, a
    // link, a device) is ever opened or replaced, not even one made a moment
    // before. Raises EFFileExists when something is there; otherwise as
    // CreateBeneath. On POSIX the file takes 0666 less the umask.
    static TFileStream* CreateNewBeneath(const std::string& path, TShareMode share);
    // Tests only: resolve as on a kernel without openat2, component by
    // component without following any symbolic link (one inside included).
    static inline bool WithoutOpenat2 = false;
    ~TFileStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override;
    std::int64_t Size() const override;

private:
    // `handle`: a descriptor, or a Windows file HANDLE.
    TFileStream(std::intptr_t handle, std::string path, bool writes, TShareMode share,
                unsigned long long device, unsigned long long inode);

    std::intptr_t fd_;
    std::string path_;
    bool writes_;
    TShareMode share_;
    unsigned long long device_;
    unsigned long long inode_;
    std::int64_t position_ = 0;
    // A file opened for reading only: its size then. A read that falls
    // short there ends without asking again. Unknown (as large as can be)
    // for other streams.
    std::int64_t sizeAtOpen_ = INT64_MAX;
};

// The rest of `stream`, read to its end, into `Bytes` (a std::string or a
// byte vector); the size the stream gives is only where the buffer starts,
// so a file that grew or shrank meanwhile reads as what was there.
template <class Bytes>
Bytes ReadRest(TStream& stream)
{
    Bytes bytes;
    const std::int64_t left = stream.Size() - stream.Position();
    bytes.resize(std::size_t(left > 0 ? left : 0));
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // Grown past its size: probed before the buffer grows, so a file
            // of the size it gave is never held twice over.
            char more[4096];
            const std::size_t n = stream.Read(more, sizeof more);
            if (n == 0)
                break;
            bytes.insert(bytes.end(), more, more + n);
            got += n;
            continue;
        }
        const std::size_t n = stream.Read(bytes.data() + got, bytes.size() - got);
        if (n == 0)
            break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

// True when `path` may lead out of the folder it is opened beneath by its
// name alone, on any system: a leading slash or backslash (absolute), a
// colon (a drive, or a Windows stream), or a ".." component, with
// components split at / and \ alike. What needs the disk (links, junctions,
// devices) is each system's own file stream's.
bool NameLeadsOut(std::string_view path);

class EFOpenError : public Exception {
    using Exception::Exception;
};
class EFCreateError : public Exception {
    using Exception::Exception;
};
// A path that leads out of its folder or names no regular file.
class EFAccessRefused : public Exception {
    using Exception::Exception;
};
// Something is already there by the name of a file to be made.
class EFFileExists : public Exception {
    using Exception::Exception;
};
class EReadError : public Exception {
    using Exception::Exception;
};
class EWriteError : public Exception {
    using Exception::Exception;
};

}  // namespace orb
