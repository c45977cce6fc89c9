#include "velmora/tflite-binding/profiler.hpp"

#include <gtest/gtest.h>

namespace velmora::tflite_binding {
namespace {

TEST(TelemetryProfiler, BeginEndAndOpInvoke) {
    TelemetryProfiler profiler;
    TfLiteTelemetryProfilerStruct* p = profiler.callbacks();
    ASSERT_EQ(p->data, static_cast<void*>(profiler.state().get() == nullptr ? nullptr : p->data));

    // Ends in reverse order give records in the order of the ends.
    const auto a = p->ReportBeginOpInvokeEvent(p, "CONV_2D", 0, 0);
    const auto b = p->ReportBeginOpInvokeEvent(p, "ADD", 1, 2);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    p->ReportEndOpInvokeEvent(p, b);
    p->ReportEndOpInvokeEvent(p, a);
    // An end for a handle never begun, or already ended, adds nothing.
    p->ReportEndOpInvokeEvent(p, 99);
    p->ReportEndOpInvokeEvent(p, a);
    // Op-invoke reports carry their time unchanged and leave the handle counter alone.
    p->ReportOpInvokeEvent(p, "NeutronGraph", 1234, 5, 1);
    // The other reports do nothing.
    p->ReportTelemetryEvent(p, "event", 0);
    p->ReportTelemetryOpEvent(p, "event", 1, 2, 0);
    p->ReportSettings(p, "settings", nullptr);
    EXPECT_EQ(p->ReportBeginOpInvokeEvent(p, "LOGISTIC", 2, 0), 2u);

    const auto records = profiler.take_records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "ADD");
    EXPECT_EQ(records[0].op_index, 1);
    EXPECT_EQ(records[0].subgraph_index, 2);
    EXPECT_EQ(records[1].name, "CONV_2D");
    EXPECT_EQ(records[2], (OpInvokeRecord{"NeutronGraph", 5, 1, 1234}));
    EXPECT_TRUE(profiler.take_records().empty());
}

TEST(TelemetryProfiler, InvalidUtf8Names) {
    TelemetryProfiler profiler;
    auto* p = profiler.callbacks();
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3\xA9t\xC3", "\xC3\xA9t\xEF\xBF\xBD"},       // a truncated sequence at the end
        {"\xE2\x82x", "\xEF\xBF\xBDx"},                   // one replacement for the broken sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    };
    for (const auto& c : cases) p->ReportOpInvokeEvent(p, c.name, 1, 0, 0);
    const auto records = profiler.take_records();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].name, cases[i].expected) << i;
}

TEST(TelemetryProfiler, MovesKeepTheRecordAddress) {
    TelemetryProfiler profiler;
    auto* record = profiler.callbacks();
    TelemetryProfiler moved = std::move(profiler);
    EXPECT_EQ(moved.callbacks(), record);
    record->ReportOpInvokeEvent(record, "x", 3, 0, 0);
    EXPECT_EQ(moved.take_records().size(), 1u);
}

}  // namespace
}  // namespace velmora::tflite_binding
