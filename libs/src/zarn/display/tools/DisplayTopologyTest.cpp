/*
 * Runs the display topology functions against a simulated display system and checks what they
 * return, change and log. Tests install a layout with SetMonitors or SetDisplayTopology, may queue
 * a failure with FailNext, call the function, then read the recorded system calls, the recorded
 * configuration changes and the captured log. Installing a layout does not clear those records, so
 * counts and error lists build up within a test and later checks look at the last entry or the
 * running total. The two planning functions that take plain lists are checked from tables without
 * any simulated layout.
 */
#include "zarn/display/tools/DisplayTopology.h"

#include <gtest/gtest.h>

#include <regex>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/display/tools/DisplayTools.h"

namespace zarn::DisplayTools {
namespace {

using win32::sim::DisplayTopology;
using win32::sim::TargetKind;
using win32::sim::TopologyPath;
using win32::sim::TopologySource;
using win32::sim::TopologyTarget;

// The adapters differ so that source id 0 can exist on both: a source is identified by adapter and
// id together, never by the id alone.
constexpr win32::LUID kPhysicalLuid = {0x11, 0};
constexpr win32::LUID kVirtualLuid = {0x77, 0};

class DisplayTopologyTest : public ::testing::Test {
 protected:
  // Returns the component's errors since the test began, not since the last call. After several
  // expected failures, compare the size or use back().
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& line : capture_->Lines())
      if (line.level == Logger::Error && line.component == "disptools") out.push_back(line.message);
    return out;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
};

// ---- Reading and naming ----

TEST_F(DisplayTopologyTest, ActivePathsAreAskedForThreeTimesWhileTheBuffersAreTooSmall) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 1024, false, 60, {}}});
  const auto log = GetLogger();
  // The count is the number of calls that fail. Two failures leave the third and last try to
  // succeed, and nothing may be logged for the tries that were repeated.
  win32::sim::FailNext("QueryDisplayConfig", win32::ERROR_INSUFFICIENT_BUFFER, {2});
  auto config = QueryActivePathsAndModes(log);
  EXPECT_EQ(config.paths.size(), 2u);
  // Two modes for each path, one for its source and one for its target.
  EXPECT_EQ(config.modes.size(), 4u);
  EXPECT_TRUE(Errors().empty());

  // Three failures use up all the tries. Only then is error 122, the insufficient buffer code,
  // logged, once and not per try.
  win32::sim::FailNext("QueryDisplayConfig", win32::ERROR_INSUFFICIENT_BUFFER, {3});
  config = QueryActivePathsAndModes(log);
  EXPECT_TRUE(config.paths.empty() && config.modes.empty());
  EXPECT_EQ(Errors(), std::vector<std::string>{"QueryDisplayConfig failed: 122"});
  // Three calls from the first query (two failed, one good) and three from the second.
  EXPECT_EQ(win32::sim::Calls("QueryDisplayConfig").size(), 6u);

  // Without buffer sizes there is nothing to allocate, so this failure ends the query with a
  // message of its own.
  win32::sim::FailNext("GetDisplayConfigBufferSizes", win32::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(QueryActivePathsAndModes(log).paths.empty());
  EXPECT_EQ(Errors().back(), "GetDisplayConfigBufferSizes failed");
  // The listing fails quietly.
  win32::sim::FailNext("QueryDisplayConfig", win32::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(ListActiveSources().empty());
  // Still the two errors from above: the failed listing added none.
  EXPECT_EQ(Errors().size(), 2u);
}

TEST_F(DisplayTopologyTest, SourcesAndTargetsAreNamedAndKeyed) {
  DisplayTopology t;
  // The negative high part checks that the key prints it as a signed number. Target 10 exists but
  // has no name, while source 3, asked for below, does not exist at all.
  t.sources = {{{5, -1}, 2, u"\\\\.\\DISPLAY7", false}};
  t.targets = {{{5, -1}, 9, u"\\\\?\\DISPLAY#SIM0001#key", TargetKind::kPhysical},
               {{5, -1}, 10, std::nullopt, TargetKind::kPhysical}};
  t.paths = {{0, 0, true}};
  win32::sim::SetDisplayTopology(t);
  EXPECT_EQ(GetSourceKey({5, -1}, 2), u"5:-1:2");
  EXPECT_EQ(GetTargetDevicePath({5, -1}, 9), u"\\\\?\\DISPLAY#SIM0001#key");
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(GetSourceKey({5, -1}, 3), u"");
  EXPECT_EQ(GetTargetDevicePath({5, -1}, 10), u"");
  EXPECT_FALSE(IsVirtualSource({5, -1}, 3));
  // An unknown source gives 87 (invalid parameter) and the nameless target 31 (general failure).
  // The third entry comes from IsVirtualSource, which answers false when the lookup fails.
  EXPECT_EQ(Errors(), (std::vector<std::string>{"DisplayConfigGetDeviceInfo failed: 87",
                                                "DisplayConfigGetDeviceInfo failed: 31",
                                                "DisplayConfigGetDeviceInfo failed: 87"}));
}

TEST_F(DisplayTopologyTest, SourcesAreFoundByExactNames) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 1024, false, 60, 2}});
  const auto log = GetLogger();
  const auto sources = ListActiveSources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].gdiDeviceName, u"\\\\.\\DISPLAY2");
  EXPECT_NE(sources[1].targetDevicePath.find(u"UID259"), std::u16string::npos);

  const auto found = FindActiveSourceByGdiName(u"\\\\.\\DISPLAY2", log);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sourceId, 1u);
  EXPECT_EQ(found->targetDevicePath, sources[1].targetDevicePath);
  // Differs only in case; the next name is only a prefix of a real one. Neither may match.
  EXPECT_FALSE(FindActiveSourceByGdiName(u"\\\\.\\display2", log));
  EXPECT_FALSE(FindActiveSourceByGdiName(u"\\\\.\\DISPLAY", log));

  const auto byTarget = FindActiveSourceByTargetPath(sources[0].targetDevicePath, log);
  ASSERT_TRUE(byTarget);
  EXPECT_EQ(byTarget->gdiDeviceName, u"\\\\.\\DISPLAY1");
  // An empty path is also what a target that could not be named reports, so it must not find
  // either of these named monitors.
  EXPECT_FALSE(FindActiveSourceByTargetPath(u"", log));
  EXPECT_TRUE(IsVirtualSource(win32::sim::kDisplayAdapterLuid, 1));
  EXPECT_FALSE(IsVirtualSource(win32::sim::kDisplayAdapterLuid, 0));
}

TEST_F(DisplayTopologyTest, MonitorsMoveAllTogetherOrNotAtAll) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 1024, false, 60, {}}});
  // The valid monitor comes first on purpose: code that applied positions while walking the list
  // would already have moved DISPLAY2 before reaching the unknown DISPLAY9.
  EXPECT_FALSE(ApplyMonitorPositions({{u"\\\\.\\DISPLAY2", -1280, 0}, {u"\\\\.\\DISPLAY9", 0, 0}}));
  EXPECT_EQ(Errors(), std::vector<std::string>{"No active source for monitor: \\\\.\\DISPLAY9"});
  EXPECT_TRUE(win32::sim::DisplayConfigChanges().empty());
  EXPECT_EQ(win32::sim::DisplaySystem()[1].setup.x, 1920);

  ASSERT_TRUE(ApplyMonitorPositions({{u"\\\\.\\DISPLAY2", -1280, 0}, {u"\\\\.\\DISPLAY1", 0, 0}}));
  const auto changes = win32::sim::DisplayConfigChanges();
  ASSERT_EQ(changes.size(), 1u);
  // SDC_APPLY (0x80), SDC_USE_SUPPLIED_DISPLAY_CONFIG (0x20) and SDC_ALLOW_CHANGES (0x400). Both
  // monitors travel in this single change.
  EXPECT_EQ(changes[0].flags, 0x4A0u);
  EXPECT_EQ(changes[0].paths.size(), 2u);
  EXPECT_EQ(win32::sim::DisplaySystem()[1].setup.x, -1280);

  win32::sim::FailNext("SetDisplayConfig", win32::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ApplyMonitorPositions({{u"\\\\.\\DISPLAY2", 1920, 0}}));
  EXPECT_EQ(Errors().back(), "Could not apply monitor positions: 87");
  EXPECT_EQ(win32::sim::DisplaySystem()[1].setup.x, -1280);
}

TEST_F(DisplayTopologyTest, ResettingPutsDetachedDisplaysBack) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 1024, false, 60, 0}});
  // DISPLAY2 becomes primary before DISPLAY1 is detached. The reset below brings DISPLAY1 back as
  // primary, which shows that neither step altered the stored settings.
  ASSERT_TRUE(SetPrimaryMonitor(u"\\\\.\\DISPLAY2", OSVersionInfo{10, 0, 19045, "", false}));
  ASSERT_TRUE(DisconnectDisplay(u"\\\\.\\DISPLAY1"));
  ASSERT_EQ(win32::sim::DisplaySystem().size(), 1u);
  EXPECT_EQ(win32::sim::DisplaySystem()[0].device, u"\\\\.\\DISPLAY2");  // keeps its name
  ASSERT_TRUE(ResetDisplaySettings());
  const auto monitors = win32::sim::DisplaySystem();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].device, u"\\\\.\\DISPLAY1");
  EXPECT_TRUE(monitors[0].setup.primary);
  EXPECT_FALSE(monitors[1].setup.primary);

  // This is -1, DISP_CHANGE_FAILED; the message prints the result in hexadecimal.
  win32::sim::FailNext("ChangeDisplaySettingsExW", 0xFFFFFFFF);
  EXPECT_FALSE(ResetDisplaySettings());
  EXPECT_EQ(Errors().back(), "ChangeDisplaySettingsEx failed: ffffffff");
}

TEST_F(DisplayTopologyTest, ThePathTableIsDumpedAtDebug) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}});
  const auto paths = QueryDisplayPaths(win32::QDC_ONLY_ACTIVE_PATHS).paths;
  ASSERT_EQ(paths.size(), 1u);
  Logger::Instance()->ApplyRegexRules({{std::regex("disptools"), Logger::Info}});
  // Drops the calls made so far, so that the check below sees only those of DumpPaths. Names cost
  // a system call each and must not be fetched when DEBUG is off.
  win32::sim::ClearCalls();
  DumpPaths(paths);
  EXPECT_TRUE(capture_->Messages("disptools").empty());
  EXPECT_TRUE(win32::sim::Calls("DisplayConfigGetDeviceInfo").empty());  // names not fetched
  Logger::Instance()->ApplyRegexRules({{std::regex("disptools"), Logger::Debug}});
  DumpPaths(paths);
  // The rules belong to the shared logger instance, so the DEBUG rule is replaced as soon as the
  // dump is done.
  Logger::Instance()->ApplyRegexRules({{std::regex("disptools"), Logger::Info}});
  const auto lines = capture_->Messages("disptools");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex("Path:0, Flags::1, Source:55930:0:0, Target:\\\\\\\\\\?"
                                            "\\\\DISPLAY#SIM0001#.*, Status:0, Virtual:false")))
      << lines[0];
  // Each 32-bit mode index is shared by two 16-bit fields. The source's 0 reads as source mode 0
  // and clone group 0; the target's 1 has the desktop mode index in its low half, hence
  // DesktopModeInfoIndex:1.
  EXPECT_EQ(lines[1], " Source: ModeInfoIndex=0, SourceModeInfo:0 CloneGroup:0");
  EXPECT_EQ(lines[2], " Target: ModeInfoIndex:1, DesktopModeInfoIndex:1");
}

// ---- Repair ----

// A physical monitor on its own adapter and the virtual adapter with `sources` sources.
struct Machine {
  DisplayTopology t;
  // Source index 0 is the physical one, and virtual source id i sits at index i + 1. The device
  // name gets a single digit counted up from '2', so at most eight virtual sources (DISPLAY2 to
  // DISPLAY9) can be named.
  explicit Machine(size_t sources) {
    t.sources.push_back({kPhysicalLuid, 0, u"\\\\.\\DISPLAY1", false});
    for (size_t i = 0; i < sources; ++i)
      t.sources.push_back({kVirtualLuid, static_cast<win32::UINT>(i),
                           u"\\\\.\\DISPLAY" + std::u16string(1, u'2' + static_cast<char16_t>(i)),
                           true});
    t.targets.push_back(
        {kPhysicalLuid, 0x100, u"\\\\?\\DISPLAY#SIM0001#repair-p", TargetKind::kPhysical});
    t.paths.push_back({0, 0, true});
  }
  // A virtual monitor; returns its target index.
  size_t Monitor(const std::u16string& name, TargetKind kind = TargetKind::kVirtual,
                 bool readable = true) {
    // The id is taken from the list size before the insertion. The physical target already holds
    // index 0, so the first virtual monitor gets 0x201. With `readable` false, `name` is ignored.
    t.targets.push_back(
        {kVirtualLuid, static_cast<win32::UINT>(0x200 + t.targets.size()),
         readable ? std::optional<std::u16string>(u"\\\\?\\DISPLAY#ZVM0001#" + name) : std::nullopt,
         kind});
    return t.targets.size() - 1;
  }
  // A path of the target to virtual source `source` (or the physical source for -1).
  void Path(size_t target, int source, bool active) {
    // Shifts past the physical source: -1 becomes index 0 and virtual source 0 becomes index 1.
    // `source` must be below the count given to the constructor.
    t.paths.push_back({static_cast<size_t>(source + 1), target, active});
  }
};

// The pairs leave out the adapter, so two entries with source 0 need not share a source; the
// target id tells which adapter is meant.
std::vector<std::pair<uint32_t, uint32_t>> Enabled(const PathsToEnable& p) {
  std::vector<std::pair<uint32_t, uint32_t>> out;  // (source, target) of active paths
  for (const auto& path : p.paths)
    if (path.flags & win32::DISPLAYCONFIG_PATH_ACTIVE)
      out.emplace_back(path.sourceInfo.id, path.targetInfo.id);
  return out;
}

TEST_F(DisplayTopologyTest, DisconnectedVirtualMonitorsGetFreeSourcesOfTheirOwn) {
  Machine m(3);
  const size_t v1 = m.Monitor(u"repair-v1"), v2 = m.Monitor(u"repair-v2"),
               v3 = m.Monitor(u"repair-v3");
  m.Path(v1, 0, true);
  // Both disconnected monitors are offered all three sources. Source 0 belongs to v1, so v2 takes
  // 1; that choice counts as used at once, which leaves 2 for v3.
  for (int s = 0; s < 3; ++s) m.Path(v2, s, false);
  for (int s = 0; s < 3; ++s) m.Path(v3, s, false);
  win32::sim::SetDisplayTopology(m.t);
  const auto all = QueryDisplayPaths(win32::QDC_ALL_PATHS);
  ASSERT_EQ(all.paths.size(), 8u);
  const auto result = ComputePathsToEnable(all.paths);
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(Enabled(result), (std::vector<std::pair<uint32_t, uint32_t>>{
                                 {0, 0x100}, {0, 0x201}, {1, 0x202}, {2, 0x203}}));
  // Paths that were active before are cleared too: the change is sent without a mode list, so no
  // index could point to anything.
  for (const auto& p : result.paths) {
    EXPECT_EQ(p.sourceInfo.modeInfoIdx, win32::DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
    EXPECT_EQ(p.targetInfo.modeInfoIdx, win32::DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
  }

  ASSERT_TRUE(ApplyTopology());
  const auto changes = win32::sim::DisplayConfigChanges();
  ASSERT_EQ(changes.size(), 1u);
  // SDC_TOPOLOGY_SUPPLIED (0x10), SDC_APPLY (0x80) and SDC_ALLOW_PATH_ORDER_CHANGES (0x2000).
  // Windows takes the modes from its saved configurations, which is why none are passed.
  EXPECT_EQ(changes[0].flags, 0x2090u);
  EXPECT_TRUE(changes[0].modes.empty());
  // Applied: nothing is left to switch on.
  EXPECT_FALSE(ApplyTopology());
  EXPECT_EQ(win32::sim::DisplayConfigChanges().size(), 1u);
}

TEST_F(DisplayTopologyTest, NoPathIsSwitchedOnThatWouldShareASourceOrAnUnreadableTarget) {
  Machine m(2);
  const size_t v1 = m.Monitor(u"share-v1"), v2 = m.Monitor(u"share-v2"),
               hidden = m.Monitor(u"share-x", TargetKind::kVirtual, false);
  m.Path(v1, 0, true);
  m.Path(v2, 0, false);  // its only path leads to a used source
  // Source 1 is free, but without a readable device path the monitor cannot be recognised, so its
  // path stays off.
  m.Path(hidden, 1, false);
  win32::sim::SetDisplayTopology(m.t);
  const auto result = ComputePathsToEnable(QueryDisplayPaths(win32::QDC_ALL_PATHS).paths);
  EXPECT_FALSE(result.changed);
  EXPECT_EQ(Enabled(result).size(), 2u);
  EXPECT_FALSE(ApplyTopology());
  EXPECT_TRUE(win32::sim::DisplayConfigChanges().empty());

  win32::sim::FailNext("SetDisplayConfig", win32::ERROR_INVALID_PARAMETER);
  Machine n(2);
  const size_t w = n.Monitor(u"share-w");
  n.Path(w, 1, false);
  win32::sim::SetDisplayTopology(n.t);
  // False again, but for another reason: here a free source existed and the change was tried and
  // refused. Only the log separates this from having nothing to do.
  EXPECT_FALSE(ApplyTopology());
  EXPECT_EQ(Errors().back(), "Could not set display: 87");
}

TEST_F(DisplayTopologyTest, ClonesAreToldOnlyWhenEveryActiveTargetIsKnown) {
  Machine m(2);
  const size_t v1 = m.Monitor(u"clone-v1");
  m.Path(v1, -1, true);  // on the physical monitor's source
  win32::sim::SetDisplayTopology(m.t);
  EXPECT_EQ(IsVirtualDisplayCloned(), std::optional<bool>(true));

  Machine apart(2);
  apart.Path(apart.Monitor(u"clone-v2"), 0, true);
  win32::sim::SetDisplayTopology(apart.t);
  EXPECT_EQ(IsVirtualDisplayCloned(), std::optional<bool>(false));

  Machine unknown(2);
  // The monitor has a source to itself, yet the answer is empty and not false, because its kind is
  // still undecided. An unreadable device path, below, has the same effect.
  unknown.Path(unknown.Monitor(u"clone-u", TargetKind::kUnclassified), 0, true);
  win32::sim::SetDisplayTopology(unknown.t);
  EXPECT_EQ(IsVirtualDisplayCloned(), std::nullopt);
  EXPECT_TRUE(IsMonitorClassificationIncomplete());

  Machine unreadable(2);
  unreadable.Path(unreadable.Monitor(u"", TargetKind::kVirtual, false), 0, true);
  win32::sim::SetDisplayTopology(unreadable.t);
  EXPECT_EQ(IsVirtualDisplayCloned(), std::nullopt);
  win32::sim::SetDisplayTopology(apart.t);
  EXPECT_FALSE(IsMonitorClassificationIncomplete());

  const win32::LUID a{1, 0}, b{2, 0};
  struct Case {
    std::vector<SourceUse> uses;
    bool cloned;
  };
  // A clone takes two uses with equal adapter and source id, at least one of them virtual.
  const Case cases[] = {
      {{}, false},
      {{{a, 0, true}, {a, 1, true}}, false},
      {{{a, 0, false}, {a, 0, false}}, false},  // physical clones are not ours to mend
      {{{a, 0, false}, {a, 0, true}}, true},
      {{{a, 0, true}, {b, 0, true}}, false},  // same id, other adapter
      {{{a, 0, true}, {a, 0, true}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasClonedVirtualSource(c.uses), c.cloned);
}

TEST_F(DisplayTopologyTest, ClonedVirtualMonitorsAreMovedToFreeSources) {
  const win32::LUID p{1, 0}, v{2, 0};
  struct Case {
    const char* what;
    std::vector<PathEntry> entries;
    CloneSeparationPlan plan;
  };
  // Columns are adapter, source, target number, active, virtual. In the first case entries 0 and 1
  // share p:0; the virtual one moves to entry 2, which has the same target number 2 and the unused
  // source v:1. With one free source for two clones, the plan is partial: entry 1 takes v:1 and
  // entry 2 stays. Target number 0 matches nothing, not even another 0, since the two might be
  // different monitors.
  const Case cases[] = {
      {"a clone of a physical monitor moves, even first",
       {{p, 0, 2, true, true}, {p, 0, 1, true, false}, {v, 1, 2, false, true}},
       {{0, 2}}},
      {"three virtual clones keep the first",
       {{v, 0, 1, true, true},
        {v, 0, 2, true, true},
        {v, 0, 3, true, true},
        {v, 1, 2, false, true},
        {v, 2, 3, false, true},
        {v, 3, 1, false, true}},
       {{1, 3}, {2, 4}}},
      {"one free source for two",
       {{v, 0, 1, true, false},
        {v, 0, 2, true, true},
        {v, 0, 3, true, true},
        {v, 1, 2, false, true},
        {v, 1, 3, false, true}},
       {{1, 3}}},
      {"an unknown monitor stays",
       {{p, 0, 1, true, false}, {p, 0, 0, true, true}, {v, 1, 0, false, true}},
       {}},
      {"a used source is not handed out",
       {{p, 0, 1, true, false},
        {p, 0, 2, true, true},
        {v, 1, 3, true, true},
        {v, 1, 2, false, true}},
       {}},
      {"no clone", {{v, 0, 1, true, true}, {v, 1, 1, false, true}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanCloneSeparation(c.entries), c.plan) << c.what;
}

TEST_F(DisplayTopologyTest, SeparationRetriesWithComputedModesOnlyAfterAGeneralFailure) {
  Machine m(2);
  const size_t v1 = m.Monitor(u"sep-v1");
  m.Path(v1, -1, true);
  // The inactive path gives v1 somewhere to go, so the plan is to switch path 1 off and path 2 on.
  m.Path(v1, 0, false);
  win32::sim::SetDisplayTopology(m.t);

  // One general failure stands for a topology without saved modes, the only error here that leads
  // to a second attempt.
  win32::sim::FailNext("SetDisplayConfig", win32::ERROR_GEN_FAILURE);
  ASSERT_TRUE(SeparateClonedVirtualDisplay());
  auto changes = win32::sim::DisplayConfigChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].flags, 0x2090u);
  // SDC_USE_SUPPLIED_DISPLAY_CONFIG (0x20), SDC_APPLY (0x80) and SDC_SAVE_TO_DATABASE (0x200): the
  // system no longer looks for saved modes and stores the result.
  EXPECT_EQ(changes[1].flags, 0x2A0u);
  EXPECT_EQ(changes[1].paths.size(), 3u);
  EXPECT_EQ(changes[1].paths[1].flags & win32::DISPLAYCONFIG_PATH_ACTIVE, 0u);
  EXPECT_EQ(changes[1].paths[2].flags & win32::DISPLAYCONFIG_PATH_ACTIVE, 1u);
  EXPECT_TRUE(capture_->Contains(
      "No saved modes for separated display topology, retrying with computed modes"));
  EXPECT_EQ(IsVirtualDisplayCloned(), std::optional<bool>(false));

  win32::sim::SetDisplayTopology(m.t);
  win32::sim::FailNext("SetDisplayConfig", win32::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SeparateClonedVirtualDisplay());
  // Refused changes are recorded as well: two from the first run and just one now, so error 87
  // caused no retry.
  EXPECT_EQ(win32::sim::DisplayConfigChanges().size(), 3u);
  EXPECT_EQ(Errors().back(), "Could not separate cloned virtual display: 87");

  // No virtual sources at all, so the clone on the physical source has no path to move to.
  Machine full(0);
  full.Path(full.Monitor(u"sep-v2"), -1, true);
  win32::sim::SetDisplayTopology(full.t);
  EXPECT_FALSE(SeparateClonedVirtualDisplay());
  EXPECT_EQ(Errors().back(), "No free source available to separate cloned virtual display");
}

}  // namespace
}  // namespace zarn::DisplayTools
