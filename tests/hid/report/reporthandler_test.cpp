/*
 * Checks how ReportHandler registers objects, finds them again and announces them. Objects are
 * filed under the INTERFACE text of their class, and a typed lookup also compares the run-time
 * type, so derived structs that inherit the text compete for one name. Each test fills a fresh
 * registry and looks at the returned pointers, the list from reports() and the callbacks. These
 * run inside registerReport or callWhenAvailable, so their effects can be checked right after the
 * call.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hid/report/reporthandler.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid::report;

namespace {

// Plain stand-ins for report classes: the registry only cares about the
// INTERFACE text and the run-time type.
struct Base {
    // The virtual destructor makes the structs polymorphic, which the dynamic_cast checks in the
    // last test need.
    virtual ~Base() = default;
};
struct Status : Base {
    static constexpr char INTERFACE[] = "Status";
    // Marks one object, so that a test can tell whether a lookup still returns the first one.
    int tag = 0;
};
struct Ovra96Status : Status {};
struct AbsTrigger : Base {
    static constexpr char INTERFACE[] = "AbsTriggerMeasurement";
};
// This struct and the next inherit the same INTERFACE text and differ only in their type.
struct Ovra1Trigger : AbsTrigger {};
struct Ovra96Trigger : AbsTrigger {};
struct Versions : Base {
    static constexpr char INTERFACE[] = "Versions";
};

} // namespace

TEST(ReportHandler, EmptyPointerIsRefusedSilently)
{
    tvx::test::LogCapture log;
    ReportHandler<Base> registry;
    int calls = 0;
    // A waiting callback is in place so that the refused null pointer could trigger it.
    registry.callWhenAvailable<Status>([&](Status &) { ++calls; });
    EXPECT_EQ(registry.registerReport(nullptr, "Status"), nullptr);
    EXPECT_TRUE(registry.reports().empty());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.entries().empty());
}

TEST(ReportHandler, DuplicateNameKeepsTheFirstObjectAndWarns)
{
    tvx::test::LogCapture log;
    ReportHandler<Base> registry;
    auto first = registry.registerReport<Status>();
    first->tag = 1;
    int calls = 0;
    registry.callWhenAvailable<Status>([&](Status &) { ++calls; });
    ASSERT_EQ(calls, 1);

    // Ovra96Status inherits the name "Status", which a plain Status already holds.
    auto second = registry.registerReport<Ovra96Status>();
    EXPECT_EQ(second, nullptr) << "the name is held by an object of another class";
    EXPECT_EQ(registry.report<Status>().tag, 1);
    EXPECT_FALSE(registry.reportAvailable<Ovra96Status>());
    EXPECT_EQ(registry.reports().size(), 1u);
    EXPECT_EQ(calls, 1) << "a refused registration calls no availability callback";
    EXPECT_EQ(log.count(HidLogLevel::Warning, "A report for the interface 'Status' has already been registered"),
              1u);
}

TEST(ReportHandler, SharedKeyIsResolvedByRunTimeType)
{
    ReportHandler<Base> registry;
    // The stored object is an Ovra1Trigger. Asking for it or for its base AbsTrigger succeeds;
    // asking for the sibling Ovra96Trigger fails although the name matches.
    registry.registerReport<Ovra1Trigger>();
    EXPECT_TRUE(registry.reportAvailable<AbsTrigger>());
    EXPECT_TRUE(registry.reportAvailable<Ovra1Trigger>());
    EXPECT_FALSE(registry.reportAvailable<Ovra96Trigger>());
    EXPECT_NE(registry.getReportforMetaObjectName("AbsTriggerMeasurement"), nullptr);
    // An unknown name gives a null pointer, whereas the typed report() below throws.
    EXPECT_EQ(registry.getReportforMetaObjectName("Sivo96TriggerMeasurement"), nullptr);
    EXPECT_THROW(registry.report<Ovra96Trigger>(), std::out_of_range);
}

TEST(ReportHandler, CallWhenAvailableRunsExactlyOnceBeforeOrAfterRegistration)
{
    ReportHandler<Base> registry;
    std::vector<std::string> calls;
    registry.callWhenAvailable<Status>([&](Status &) { calls.push_back("before"); });
    registry.registerReport<Versions>();
    EXPECT_TRUE(calls.empty()) << "other names do not call it";

    auto status = registry.registerReport<Status>();
    ASSERT_EQ(calls, std::vector<std::string>{"before"});

    registry.callWhenAvailable<Status>([&](Status &s) {
        EXPECT_EQ(&s, status.get());
        calls.push_back("after");
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));

    registry.registerReport<Status>();
    EXPECT_EQ(calls.size(), 2u) << "no later registration calls them again";
}

TEST(ReportHandler, CallbacksOfOneRegistrationRunInOrderAfterTheObjectIsListed)
{
    ReportHandler<Base> registry;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        registry.callWhenAvailable<Versions>([&, i](Versions &) {
            // The list already holds Status and the new Versions object, so a callback may look
            // its own object up.
            EXPECT_EQ(registry.reports().size(), 2u);
            order.push_back(i);
        });
    }
    registry.registerReport<Status>();
    registry.registerReport<Versions>();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    const auto list = registry.reports();
    ASSERT_EQ(list.size(), 2u);
    // The list keeps the order of registration: Status first, then Versions.
    EXPECT_NE(dynamic_cast<Status *>(list[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<Versions *>(list[1].get()), nullptr);
}
