#include "velmora/vision-pipeline/orchestrator/channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::vision_pipeline {
namespace {

using namespace std::chrono_literals;

/// Runs `fn` on its own thread and reports whether it finished within `limit` (a hang guard, not a
/// timing measurement: a correct implementation finishes at once).
template <typename Fn>
bool finishes_within(std::chrono::seconds limit, Fn fn) {
    auto fut = std::async(std::launch::async, std::move(fn));
    bool done = fut.wait_for(limit) == std::future_status::ready;
    if (!done) std::abort();  // a hung thread cannot be joined; fail loudly instead of hanging ctest
    return done;
}

TEST(Channel, FifoAndCapacity) {
    struct Case {
        std::optional<std::size_t> capacity;
        int items;
    };
    const Case cases[] = {{1, 1}, {3, 3}, {8, 5}, {std::nullopt, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        auto [tx, rx] = make_channel<std::unique_ptr<int>>(c.capacity);
        EXPECT_EQ(tx.capacity(), c.capacity);
        for (int i = 0; i < c.items; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)).has_value());
        EXPECT_EQ(tx.len(), static_cast<std::size_t>(c.items));
        EXPECT_EQ(rx.len(), static_cast<std::size_t>(c.items));
        tx.close();
        for (int i = 0; i < c.items; ++i) {
            auto v = rx.recv();
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(**v, i);
        }
        // Closed by its only sender and drained: disconnected, repeatedly.
        EXPECT_FALSE(rx.recv().has_value());
        EXPECT_FALSE(rx.recv().has_value());
        EXPECT_TRUE(rx.senders_gone());
    }
}

TEST(Channel, RingWrapsWithoutLosingOrder) {
    auto [tx, rx] = bounded_channel<int>(3);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 1 + round % 3; ++k) ASSERT_TRUE(tx.send(next_in++).has_value());
        while (auto v = rx.try_recv()) EXPECT_EQ(*v, next_out++);
    }
    EXPECT_EQ(next_in, next_out);
}

TEST(Channel, SendFailsAndReturnsValueWhenReceiversGone) {
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
    Receiver<std::unique_ptr<int>> rx2 = rx;
    rx.close();
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)).has_value());  // one receiver is left
    EXPECT_FALSE(tx.receivers_gone());
    rx2.close();
    EXPECT_TRUE(tx.receivers_gone());
    auto r = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error(), 7);  // the caller keeps ownership of what could not be sent
}

TEST(Channel, BlockedSenderAndReceiverWakeOnClose) {
    // A sender blocked on a full channel fails when the last receiver goes.
    {
        auto [tx, rx] = bounded_channel<int>(1);
        ASSERT_TRUE(tx.send(1).has_value());
        std::atomic<bool> failed{false};
        std::thread sender([&, tx = std::move(tx)]() mutable { failed = !tx.send(2).has_value(); });
        std::this_thread::sleep_for(10ms);
        rx.close();
        EXPECT_TRUE(finishes_within(5s, [&] { sender.join(); }));
        EXPECT_TRUE(failed);
    }
    // A receiver blocked on an empty channel is disconnected when the last sender goes.
    {
        auto [tx, rx] = bounded_channel<int>(4);
        Sender<int> tx2 = tx;
        std::optional<int> got = 5;
        std::thread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
        tx.close();
        std::this_thread::sleep_for(10ms);
        tx2.close();
        EXPECT_TRUE(finishes_within(5s, [&] { receiver.join(); }));
        EXPECT_FALSE(got.has_value());
    }
}

TEST(Channel, RendezvousHandsOverDirectly) {
    auto [tx, rx] = bounded_channel<int>(0);
    EXPECT_EQ(tx.capacity(), 0U);
    std::vector<int> got;
    std::thread receiver([&, rx = std::move(rx)]() mutable {
        while (auto v = rx.recv()) got.push_back(*v);
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(tx.send(i).has_value());
        EXPECT_EQ(tx.len(), 0U);
    }
    tx.close();
    receiver.join();
    ASSERT_EQ(got.size(), 50U);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);

    // A rendezvous send whose receiver goes before taking the value fails and hands it back.
    auto [tx2, rx2] = bounded_channel<std::unique_ptr<int>>(0);
    std::expected<void, std::unique_ptr<int>> result;
    std::thread sender([&, tx2 = std::move(tx2)]() mutable { result = tx2.send(std::make_unique<int>(3)); });
    std::this_thread::sleep_for(10ms);
    rx2.close();
    EXPECT_TRUE(finishes_within(5s, [&] { sender.join(); }));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(*result.error(), 3);
}

TEST(Channel, ManyProducersManyConsumersDeliverEachMessageOnce) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    auto [tx, rx] = bounded_channel<int>(5);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).has_value());
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, rx = rx]() mutable {
            while (auto v = rx.recv()) seen[static_cast<std::size_t>(*v)].fetch_add(1);
        });
    }
    tx.close();
    rx.close();
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
}

// A stage that waits for a free buffer on a return channel while the stage it feeds has failed:
// with 8 buffers and 4 consumer threads that each take two and fail without returning them, the
// producer runs out of buffers and must end instead of waiting forever on the return channel.
TEST(Channel, WaitForFreeBufferEndsWhenConsumerGone) {
    auto [ret_tx, ret_rx] = bounded_channel<std::unique_ptr<int>>(8);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ret_tx.send(std::make_unique<int>(i)).has_value());
    auto [work_tx, work_rx] = bounded_channel<std::unique_ptr<int>>(2);

    std::vector<std::thread> consumers;
    for (int c = 0; c < 4; ++c) {
        // The consumers hold the return channel open (as later stages do), so it never disconnects.
        consumers.emplace_back([rx = work_rx, ret = ret_tx]() mutable {
            auto a = rx.recv();
            auto b = rx.recv();
        });
    }
    work_rx.close();

    int sent = 0;
    bool send_failed = false;
    RecvStatus last = RecvStatus::Item;
    EXPECT_TRUE(finishes_within(5s, [&] {
        for (;;) {
            auto [status, buffer] = ret_rx.recv_unless_gone(work_tx);
            if (status != RecvStatus::Item) {
                last = status;
                return;
            }
            if (!work_tx.send(std::move(*buffer)).has_value()) {
                send_failed = true;
                return;
            }
            ++sent;
        }
    }));
    for (auto& t : consumers) t.join();
    EXPECT_EQ(sent, 8);
    EXPECT_FALSE(send_failed);
    EXPECT_EQ(last, RecvStatus::ConsumerGone);
}

TEST(Channel, RecvUnlessGoneStillDeliversAndDisconnects) {
    auto [ret_tx, ret_rx] = bounded_channel<int>(2);
    auto [work_tx, work_rx] = bounded_channel<int>(2);
    ASSERT_TRUE(ret_tx.send(4).has_value());
    auto [s1, v1] = ret_rx.recv_unless_gone(work_tx);
    EXPECT_EQ(s1, RecvStatus::Item);
    EXPECT_EQ(v1, 4);
    ret_tx.close();
    auto [s2, v2] = ret_rx.recv_unless_gone(work_tx);
    EXPECT_EQ(s2, RecvStatus::Disconnected);
    EXPECT_FALSE(v2.has_value());

    // A buffer that is already waiting is still handed out after the consumer went.
    auto [r_tx, r_rx] = bounded_channel<int>(2);
    ASSERT_TRUE(r_tx.send(9).has_value());
    work_rx.close();
    auto [s3, v3] = r_rx.recv_unless_gone(work_tx);
    EXPECT_EQ(s3, RecvStatus::Item);
    auto [s4, v4] = r_rx.recv_unless_gone(work_tx);
    EXPECT_EQ(s4, RecvStatus::ConsumerGone);
}

}  // namespace
}  // namespace velmora::vision_pipeline
