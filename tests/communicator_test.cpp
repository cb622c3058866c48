/*
 * Checks a run of one process, where a gather must hand the rank its own bytes back, and the
 * environment lookup that recognises a launcher.
 */
#include "nn/communicator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using testing::StrEq;
using testing::ThrowsMessage;

// The communicator of a run of one.
TEST(communicator, single) {
    neural_networks::single_process one;
    EXPECT_EQ(one.rank(), 0);
    EXPECT_EQ(one.size(), 1);
    const unsigned char send[3] = {1, 2, 3};
    unsigned char receive[3] = {};
    one.all_gather(send, 3, receive, {3});
    EXPECT_EQ(std::memcmp(send, receive, 3), 0);
    // Two counts against a size of 1 are refused, although the first one matches the send size.
    EXPECT_THAT([&] { one.all_gather(send, 3, receive, {3, 0}); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("all_gather: counts must have one entry per rank")));
    // One count passes the first check, so it is the 2 bytes sent against the 3 announced that
    // throw.
    EXPECT_THAT([&] { one.all_gather(send, 2, receive, {3}); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("all_gather: send size differs from counts[rank]")));
    one.broadcast(receive, 3);
    one.barrier();
    EXPECT_EQ(std::memcmp(send, receive, 3), 0);
}

// Each launcher's variable alone; the test restores what it found.
TEST(communicator, launcher) {
    const char* const names[] = {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"};
    std::vector<std::pair<const char*, std::string>> found;
    for (const char* name : names) {
        // The value is copied into a string before unsetenv, because getenv's pointer need not
        // outlive a change to the environment.
        if (const char* value = std::getenv(name)) found.emplace_back(name, value);
        unsetenv(name);
    }
    EXPECT_FALSE(neural_networks::under_mpi_launcher());
    for (const char* name : names) {
        SCOPED_TRACE(name);
        setenv(name, "2", 1);
        EXPECT_TRUE(neural_networks::under_mpi_launcher());
        unsetenv(name);
    }
    for (const auto& [name, value] : found) setenv(name, value.c_str(), 1);
}
