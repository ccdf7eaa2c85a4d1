/*
 * Checks a container of services that are looked up by the interface they implement. Add appends a
 * service, lookups return the first one in registration order that fits, and RemoveService drops
 * the first one its predicate accepts. Copies of an injector share one registry once it exists,
 * while Clone makes a separate registry holding the same service objects.
 */
#include "zelkor_base/DependencyInjector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Zelkor::Testing {

namespace {
// Virtual inheritance gives ClockAndStorage a single DependencyInjectionBase. With two of them,
// converting its pointer to that base would be ambiguous and would not compile.
struct Clock : virtual DependencyInjectionBase
{
    virtual std::string Name() const = 0;
};
struct Storage : virtual DependencyInjectionBase
{
};

struct NamedClock : Clock
{
    explicit NamedClock(std::string name) : mName(std::move(name)) {}
    std::string Name() const override { return mName; }
    std::string mName;
};
struct ClockAndStorage : Clock, Storage
{
    std::string Name() const override { return "both"; }
};
// Implements neither Clock nor Storage, so lookups for those have to pass over it.
struct Unrelated : DependencyInjectionBase
{
};

std::string ClockName(const DependencyInjector& injector)
{
    // The callback does the cast itself and returns null for a service that is not a Clock. If
    // nothing is found the result is null too, which becomes "none".
    auto clock = injector.FindService<Clock>(
        [](const ServicePtr& service) { return std::dynamic_pointer_cast<Clock>(service); });
    return clock ? clock->Name() : "none";
}

// Tests the concrete class, so a ClockAndStorage is not selected even though it is a Clock.
bool IsNamedClock(const ServicePtr& service) { return dynamic_cast<NamedClock*>(service.get()) != nullptr; }
}  // namespace

TEST(DependencyInjector, EmptyInjectorAnswersEmpty)
{
    DependencyInjector injector;
    // Without a registry, searching, removing and cloning report absence quietly; GetInterface is
    // the call that throws.
    EXPECT_EQ(ClockName(injector), "none");
    EXPECT_FALSE(injector.HasInterface<Clock>());
    EXPECT_FALSE(injector.RemoveService(&IsNamedClock));
    EXPECT_FALSE(injector.Clone().HasInterface<Clock>());
    try
    {
        (void)injector.GetInterface<Clock>();
        FAIL() << "no exception";
    }
    catch (const ZelkorException& error)
    {
        EXPECT_STREQ(error.message(), "Unable to obtain desired interface");
    }
}

TEST(DependencyInjector, FirstRegisteredImplementationWins)
{
    DependencyInjector injector;
    // Registered ahead of the clocks, so the lookup must skip a service that does not fit instead
    // of taking the front one.
    injector.Add(std::make_shared<Unrelated>());
    injector.Add(std::make_shared<NamedClock>("first"));
    injector.Add(std::make_shared<NamedClock>("second"));
    EXPECT_EQ(injector.GetInterface<Clock>()->Name(), "first");
    EXPECT_FALSE(injector.HasInterface<Storage>());
    EXPECT_THROW((void)injector.GetInterface<Storage>(), ZelkorException);

    EXPECT_TRUE(injector.RemoveService(&IsNamedClock));  // removes only "first"
    EXPECT_EQ(injector.GetInterface<Clock>()->Name(), "second");
    EXPECT_TRUE(injector.RemoveService(&IsNamedClock));
    EXPECT_FALSE(injector.RemoveService(&IsNamedClock));
    EXPECT_FALSE(injector.HasInterface<Clock>());
    EXPECT_TRUE(injector.HasInterface<DependencyInjectionBase>());  // Unrelated is still there
}

TEST(DependencyInjector, ServiceWithSeveralInterfacesIsFoundThroughEach)
{
    DependencyInjector injector;
    auto both = std::make_shared<ClockAndStorage>();
    injector.Add(both);
    EXPECT_EQ(injector.GetInterface<Clock>()->Name(), "both");
    // The returned pointer must be adjusted to the Storage part of the object, which need not
    // start where its Clock part does.
    EXPECT_EQ(injector.GetInterface<Storage>().get(), static_cast<Storage*>(both.get()));
}

TEST(DependencyInjector, LookedUpServiceSharesOwnership)
{
    std::weak_ptr<NamedClock> watch;
    std::shared_ptr<Clock> kept;
    {
        DependencyInjector injector;
        auto clock = std::make_shared<NamedClock>("kept");
        watch = clock;
        // Moving gives up the local share. The injector is then the sole owner until the lookup
        // adds kept, so once the scope ends kept alone holds the service alive.
        injector.Add(std::move(clock));
        kept = injector.GetInterface<Clock>();
    }
    EXPECT_FALSE(watch.expired());
    kept.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(DependencyInjector, CopiesShareTheRegistryOnlyOnceItExists)
{
    DependencyInjector original;
    DependencyInjector earlyCopy = original;  // no registry yet: stays empty
    original.Add(std::make_shared<NamedClock>("a"));
    DependencyInjector lateCopy = original;
    // The late copy was taken after the first Add, so this service goes into the registry it
    // shares with original.
    lateCopy.Add(std::make_shared<ClockAndStorage>());

    EXPECT_FALSE(earlyCopy.HasInterface<Clock>());
    EXPECT_TRUE(original.HasInterface<Storage>()) << "added through the late copy";
    EXPECT_TRUE(lateCopy.HasInterface<Clock>());

    DependencyInjector moved = std::move(original);
    // The move hands over the shared registry, including the service added through lateCopy.
    EXPECT_TRUE(moved.HasInterface<Storage>());
    EXPECT_FALSE(original.HasInterface<Clock>());  // NOLINT: moved-from has no registry
}

TEST(DependencyInjector, CloneIsIndependentButSharesTheServices)
{
    DependencyInjector source;
    source.Add(std::make_shared<NamedClock>("shared"));
    source.Add(std::make_shared<Unrelated>());
    DependencyInjector clone = source.Clone();
    // Equal addresses show that Clone copies the list of pointers, not the services, so a change
    // inside a service is visible through both injectors.
    EXPECT_EQ(clone.GetInterface<Clock>().get(), source.GetInterface<Clock>().get());

    EXPECT_TRUE(clone.RemoveService(&IsNamedClock));
    clone.Add(std::make_shared<ClockAndStorage>());
    // The removal and the addition above changed the clone's list alone. In the clone, "shared" is
    // gone and Unrelated does not fit, so "both" answers.
    EXPECT_EQ(source.GetInterface<Clock>()->Name(), "shared");
    EXPECT_FALSE(source.HasInterface<Storage>());
    EXPECT_EQ(clone.GetInterface<Clock>()->Name(), "both");
}

TEST(DependencyInjector, RemoveSelectsTheFirstMatchAndKeepsTheOrderOfTheRest)
{
    DependencyInjector injector;
    for (const char* name : {"one", "two", "three"})
        injector.Add(std::make_shared<NamedClock>(name));
    // The predicate accepts "one" and "two", but a single call removes just "one", leaving "two"
    // in front. Removing the last match would leave "one" there, and removing both would leave
    // "three".
    EXPECT_TRUE(injector.RemoveService([](const ServicePtr& service) {
        auto clock = std::dynamic_pointer_cast<NamedClock>(service);
        return clock && clock->mName != "three";
    }));
    EXPECT_EQ(ClockName(injector), "two");
}

}  // namespace Zelkor::Testing
