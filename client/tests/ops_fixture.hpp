#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_studio/fake_studio.hpp"
#include "helpers.hpp"
#include "velmora/client/client.hpp"
#include "velmora/client/progress.hpp"

namespace velmora::client::testing {

/// One fake over TLS for a suite of operation tests; each test starts with no faults, an empty
/// log, a home of its own and no transport resends (VELMORA_MAX_RETRIES=0) unless it sets more.
class StudioOpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fake_ = new FakeStudio(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fake_->running());
        fake_->reset();
        env_.set("SSL_CERT_FILE", fake_->ca_file().c_str());
        env_.set("HOME", home_.path().c_str());
        env_.set("XDG_CONFIG_HOME", (home_.path() / "config").c_str());
        env_.set("VELMORA_MAX_RETRIES", "0");
        env_.set("VELMORA_TIMEOUT", nullptr);
        env_.set("VELMORA_READ_TIMEOUT", nullptr);
        env_.set("VELMORA_SAMPLES_PAGE_SIZE", nullptr);
        env_.set("MAX_TASKS", nullptr);
    }

    /// A client on the fake with `token`, built from the environment as it is now.
    static Client client(const std::string& token = long_lived_token()) {
        auto base = new_client();
        EXPECT_TRUE(base);
        auto on_fake = client_with_url(client_with_memory_storage(*base), fake_->url());
        EXPECT_TRUE(on_fake);
        on_fake->replace_token(token);
        return *on_fake;
    }
    /// A token for user "u" expiring a day from now.
    static std::string long_lived_token() {
        return make_token(R"({"server":"test","username":"u","exp":)" + std::to_string(std::time(nullptr) + 86400) +
                          "}");
    }
    /// Every message a receiver gets until the channel ends.
    static std::vector<Progress> drain(ProgressReceiver& receiver) {
        std::vector<Progress> out;
        while (auto m = receiver.recv()) out.push_back(*m);
        return out;
    }

    static FakeStudio* fake_;
    TempDir home_;
    ScopedEnv env_;
};

inline FakeStudio* StudioOpsTest::fake_ = nullptr;

}  // namespace velmora::client::testing
