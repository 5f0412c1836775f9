#pragma once
// FdCloser: owns one open file descriptor and closes it when it goes away; -1 holds nothing.

namespace morvex {

struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(FdCloser&& other) noexcept : fd(other.fd) { other.fd = -1; }
    FdCloser& operator=(FdCloser&& other) noexcept;
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser();
};

}  // namespace morvex
