/*
 * Checks how a second launch passes its arguments to an instance that is already running: the
 * encoding of the message, the socket names derived from a folder, and the hand-over itself. The
 * listener and the sender meet because both use the names that instance_socket_names gives for the
 * same folder. A hand-over reports no_instance before a listener has started and delivered
 * afterwards.
 */
#include "platform/app/single_instance.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tillerwise::shell::platform {
namespace {

TEST(SingleInstanceTest, MessagesRoundTripAndMalformedOnesAreRefused) {
    const InstanceMessage m{{"/usr/bin/tillerwise-beta", "a b.sw2", "caf\xC3\xA9"}, "/home/u"};
    const std::string wire = encode_instance_message(m);
    ASSERT_GE(wire.size(), 4u);
    // Four length bytes come first, low byte first, and count what follows them. Two of them are
    // enough for a message this short: 0x50 0x00 would mean 80.
    const uint32_t size = static_cast<uint8_t>(wire[0]) | static_cast<uint8_t>(wire[1]) << 8;
    EXPECT_EQ(size, wire.size() - 4);
    auto decoded = decode_instance_message(wire.substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, m.args);
    EXPECT_EQ(decoded->cwd, m.cwd);
    // The cases are no text, missing keys, args of the wrong type, a cwd that is not valid UTF-8,
    // and the members given by position in an array.
    for (const char* bad : {"", "{}", "{\"args\":\"x\",\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":\"\xFF\"}", "[[],\"/\"]"}) {
        EXPECT_FALSE(decode_instance_message(bad)) << bad;
    }
}

TEST(SingleInstanceTest, SocketNamesFallBackToAnAbstractName) {
    const auto short_names = instance_socket_names("/home/u/.cache/com.tillerwise.beta");
    ASSERT_EQ(short_names.size(), 2u);
    EXPECT_EQ(short_names[0], "/home/u/.cache/com.tillerwise.beta/instance.sock");
    EXPECT_EQ(short_names[1].rfind("@tillerwise-instance-", 0), 0u);
    // A socket path must fit in sun_path, which is 108 bytes on Linux. The 120 letters alone
    // exceed that, so the file name is left out and the abstract name moves to index 0.
    const auto long_names = instance_socket_names("/home/" + std::string(120, 'x') + "/.cache/com.tillerwise.beta");
    ASSERT_EQ(long_names.size(), 1u);
    EXPECT_EQ(long_names[0].size(), std::string("@tillerwise-instance-").size() + 32);
    EXPECT_NE(instance_socket_names("/a")[1], instance_socket_names("/b")[1]);
}

TEST(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheRunningInstance) {
    testing::TempFolder dir;
    const auto names = instance_socket_names(dir.path);
    EXPECT_EQ(*hand_over_to_running_instance(names, {{"tw"}, "/"}), HandOver::no_instance);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<InstanceMessage> received;
    // Declared after the mutex, the condition variable and the vector that its callback captures
    // by reference, so it is destroyed before them if an assertion leaves the test early.
    InstanceListener listener;
    ASSERT_TRUE(listener.start(names, [&](InstanceMessage m) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(std::move(m));
        arrived.notify_all();
    }));
    auto handed = hand_over_to_running_instance(names, {{"tw", "x.sw2"}, "/work"});
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(*handed, HandOver::delivered);
    {
        // The lock lives in its own block because the callback takes the same mutex; held any
        // longer, it would block the deliveries that follow.
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); });
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].args, (std::vector<std::string>{"tw", "x.sw2"}));
        EXPECT_EQ(received[0].cwd, "/work");
    }

    // Garbage on the socket is dropped and the listener keeps serving.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", names[0].c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Read as a length, the first four bytes are 0x7FFFFFFF, about 2 GiB, with only four bytes
    // behind them. The send below leaves out the literal's closing zero.
    const char junk[] = "\xFF\xFF\xFF\x7Fjunk";
    ASSERT_GT(::send(fd, junk, sizeof junk - 1, 0), 0);
    ::close(fd);
    EXPECT_EQ(*hand_over_to_running_instance(names, {{"tw"}, "/"}), HandOver::delivered);
    listener.stop();
    EXPECT_EQ(::access(names[0].c_str(), F_OK), -1);  // the socket file goes with the listener
}

TEST(SingleInstanceTest, AStaleSocketFileMeansNoInstance) {
    testing::TempFolder dir;
    const auto names = instance_socket_names(dir.path);
    {
        // The hard link made in this block keeps the socket's inode after the listener has gone.
        // Renaming it back gives a socket file that nobody listens on.
        InstanceListener crashed;
        ASSERT_TRUE(crashed.start(names, [](InstanceMessage) {}));
        // Leave the file behind as a crashed instance would: stop without removing it.
        ::link(names[0].c_str(), (dir.path + "/kept").c_str());
    }
    ::rename((dir.path + "/kept").c_str(), names[0].c_str());
    ASSERT_EQ(::access(names[0].c_str(), F_OK), 0);
    // Only the file name is passed, so the abstract name plays no part. The failed hand-over also
    // removes the stale file, as the next check shows.
    EXPECT_EQ(*hand_over_to_running_instance({names[0]}, {{"tw"}, "/"}), HandOver::no_instance);
    EXPECT_EQ(::access(names[0].c_str(), F_OK), -1);
    InstanceListener next;
    EXPECT_TRUE(next.start(names, [](InstanceMessage) {}));
}

}  // namespace
}  // namespace tillerwise::shell::platform
