#pragma once
// Where the pull asks the relay next, how many blobs it asks for, what it remembers of the blobs
// it took, and how far this device's clock may stray from the relay's before it matters.
//
// The relay answers "what is dated after `since`", oldest first, a page at a time; it says
// nothing of when a blob arrived. A run walks pages from a start until the relay has no more.
// What a run can miss is a blob that reaches the relay after the run has walked past its date:
// one sealed by a device whose clock runs behind, or one whose upload took long. The pull relies
// on one bound: a blob reaches the relay within kPullOverlap of its date, as this device's clock
// tells it (the sealing device's clock, this one's and the upload together).
//
// Two kinds of run share the relay's answers:
//   - The forward run starts at the newest authentic date pulled, or earlier where another
//     device's clock runs behind this one's (then it walks that device's stretch first, below),
//     and walks on from there. Every cycle asks for its next page, so a memory sealed after the last pull arrives with the next cycle, whatever
//     the clocks say within kPullOverlap.
//   - The look back starts earlier, at most once every look-back period (kLookBackPeriod by the
//     clock, whatever the interval of the cycles): at the earliest of the newest authentic date
//     pulled and kPullOverlap before the previous look back began. Every blob dated before that
//     bound was at the relay when the previous look back began, and that look back, walking
//     every date after its own start, fetched it. So the look backs alone fetch every blob, and a
//     late one arrives within a look-back period of reaching the relay; what one walks again is
//     the look-back period and kPullOverlap of time, however many blobs they hold, so a burst is
//     downloaded again a few times, not once a cycle for as long as it lies in the overlap.
// A forward run that begins where a look back would (a quiet vault) counts as the look back, and
// walks every date after its start, stretches or not; so a quiet cycle is one request. How many blobs a page asks for, and when a cycle's pull stops for
// time, change neither rule: a page that fails, is refused or is cut moves no run (the next ask
// is from the same `since`), and a look back that a cycle had no time to walk stays under way,
// from the time it was set up, until a later cycle walks it (a later walk only finds more). A blob whose write failed holds every later look back before its
// date until it is written (or a newer clock of its memory is), however long the failure lasts.
// The dates a relay can forge never move where a run starts: only blobs that carry the vault's
// authenticator move the newest date pulled.
//
// Where the forward run starts. A blob is dated by the clock of the device that sealed it, and the
// newest date pulled may be this device's own, or that of a device whose clock runs ahead: a
// device whose clock runs behind seals, right after the last pull, blobs dated before it. So each
// other device D has a lead, a lower bound of how far its clock runs ahead of this one's (negative:
// behind): the date of an authentic blob of D less the time its page arrived here (the blob was
// sealed before that, so this is at most D's true lead). A blob that D seals after this device
// asked for a page at P is dated at least P + lead_D, and after every blob of D taken by then (D's
// clock moves on, and D's earlier blobs reached the relay before it). Such a blob, reaching the
// relay after that page was built, is passed over by the pages after it only if it is dated at or
// before the page's end; after the last page of a run it is for the next run. So the forward run
// notes, for each device known, its first page where that could be (SealedAfter): the next forward
// run must walk D's dates from the later of those two bounds there, D's start.
//
// The stretches. What lies between D's start and the newest date pulled is what every device
// sealed within D's lag behind this clock (minutes, for a clock minutes behind); walked again by
// every run, it would be downloaded again every cycle for as long. Yet a run needs there only what
// D sealed after the last one asked: blobs dated from D's start to where what D seals after this
// run's page is dated. So the forward run begins at the earliest start of the devices whose start
// lies before the newest date pulled, and walks each such device's stretch only until a page ends
// past that bound (the page where the device is noted, above), then goes on at the next stretch's
// start, or, once none is left, at the newest date pulled when it began (`resume`), as a run of
// agreeing clocks does. Stretches that meet are walked as one. A stretch thus moves on by about a
// cycle's time each cycle, whatever D's lag: each date is walked about once more, some lag after
// it, rather than every cycle for the lag. A page of a stretch asks for as many blobs as the seen
// set knows of from its `since` to that bound, and two more (a relay may serve the blob at `since`
// again), so that the page that ends the stretch reaches little past it; and for at least 2, 4,
// 8 ... on the first, second, third ... page of a stretch, so that a seen set that knows less
// (after a start, or past its cap) costs a few more pages of the stretch, not a page a blob.
// Why that passes over nothing a run must bring:
//   - A blob D seals after the page that noted D was asked is dated from D's next start on: the
//     next run walks it. One sealed before lies at or before that page's end, or beyond the bound
//     only by how far D's lead falls short of its true one (the least time a blob of D that told
//     the lead within kLeadRenewed waited at the relay before this device asked): the next run's
//     stretch, walked from that start to its own bound, brings it. So a blob D seals after this
//     device's last pull arrives within a cycle or two, whichever clock is ahead, without waiting
//     for the look back.
//   - The dates passed over, between a stretch's bound and the next stretch or the newest date
//     pulled, hold of a device with a lead only what the point above brings with the next run:
//     each such device has a stretch of its own there, or its start lies past them. What this
//     device sealed itself it needs not; a device with no lead yet is left to the look back, as a
//     blob that reached the relay late is.
// What that walks again: with clocks that agree, what others sealed within the time D's blob that
// told the lead waited at the relay before this device asked (D's own last blob not among them);
// with D S behind, each blob once more, about S after its date, a cycle's worth of dates a cycle;
// nothing once the vault has been quiet for kPullOverlap. The seen set recognises what is
// fetched again: it is neither opened nor applied.
//   - A lead is learned from the blobs that bring a version new here, taken for the first time (a
//     page's latest date of each device), never from this device's own (it needs none). It is the largest a page told since
//     it was set: each blob waited at the relay for some part of a cycle before this device asked,
//     and the one that waited least gives the tightest bound. A page that brings such blobs
//     kLeadRenewed or more after the lead was set (or raised, or told again) sets it anew, whatever
//     it tells: a device whose clock was set back is known so by then (until then its blobs dated
//     before the forward run's start arrive by the look back, as before). Only blobs that carry the
//     authenticator count, so a relay cannot choose a lead; one that holds blobs back only lowers
//     it.
//   - Pages whose new blobs reached the relay lately teach leads that are kept: those of a forward
//     run that began after one ended in this process, and those of a look back after the first of
//     the process. A start's first pages (its first forward run and its look back) bring, of what
//     is new here, what piled up while the daemon was stopped, sealed up to that long before: the
//     leads they tell lie below the true ones by up to that time. They teach provisional leads,
//     so that a device whose clock runs behind is known from a start's first pages rather than
//     from the first look back that brings a new blob of it, at a bounded cost: a loose lead makes
//     the device's stretch trail further behind (what was sealed within the looseness walked once
//     more), and a quiet device's stretch walks every date once more apart from the others'. So a
//     provisional lead serves kProvisionalLeadKept at most, is not saved, never takes the place
//     of a kept one, and the first page of new blobs of its device that teaches sets it anew. A
//     blob that arrives more than kPullOverlap after its date tells nothing within the bound. A
//     lead above kPullOverlap counts as kPullOverlap (the forward run never starts later than the
//     newest date pulled anyway).
//   - A lead not renewed for kLeadKept is forgotten: a device gone for good costs nothing after.
//   - Leads are kept in sync_state.json ("device_leads") across restarts; where the forward run
//     left each device is not, so the first forward run of a start begins at the newest date
//     pulled, and what it passes over the start's look back walks (below).
//
// A start of the daemon. The newest date pulled is kept in sync_state.json ("newest_pulled"), and
// the forward run of a start begins there, so a memory sealed after a restart arrives with the
// next cycle, however much the relay's vault holds. The first look back after a start begins at
// the vault's beginning (no look back has ended in this process), so it walks everything the relay
// holds, as every start did: it brings what a relay once left out, what broke the overlap, and
// the blobs whose write failed before the restart (which are not kept across it), while the
// forward run goes on beside it. Why a restart makes no device miss a memory:
//   - Every blob at the relay when the start's look back begins is dated after the vault's
//     beginning, and that look back walks every date: it fetches it. A blob that reaches the
//     relay later is within kPullOverlap of its date; the look backs after the first begin at
//     most kPullOverlap before the previous one began (the first: when the process started), so
//     the chain above holds from the start on, as within one run of the daemon.
//   - Until the start's look back has ended, no other look back begins, and the seen set and the
//     unwritten blobs are kept from the vault's beginning (earliest_needed).
//   - Nothing relies on where the forward run begins; it only spares the wait. The saved date is
//     taken only when it reads as a time not ahead of this device's clock (a clock set back since,
//     or a file copied from elsewhere, would make the forward run pass over what is sealed until
//     then). Without it (a new vault, a file written by an earlier version, the setup commands'
//     reset, which deletes the whole file, a date not taken) the forward run begins at the
//     vault's beginning and is itself the start's look back, as before.
//   - Only an authentic date becomes the newest date pulled, so no relay chooses where a restarted
//     device begins; a relay or a vault id that changed since (a hand-edited config.json) is
//     walked whole by the start's look back all the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tovrel-core/time.hpp"

namespace tovrel::sync {

struct SavedLead;  // sync/state_files.hpp

// How long after its date a blob may reach the relay, by this device's clock, and still be
// pulled by the running daemon; one that takes longer arrives with the next start of the daemon,
// which walks the relay's whole vault.
inline constexpr std::chrono::minutes kPullOverlap{15};

// How often a look back begins, by this device's clock (TOVRELD_SYNC_LOOK_BACK_SECS changes it).
inline constexpr std::chrono::minutes kLookBackPeriod{5};

// What a device seals after a page was asked at `asked` is dated at least `asked` plus its lead,
// and after `taken`, the latest date of its blobs taken by then (its clock moving on).
struct SealedAfter {
  UtcTime asked{};
  std::optional<std::string> taken;
  bool operator==(const SealedAfter&) const = default;
};

// One walk of pages from a start until the relay has no more (or a page cannot move it on).
struct PullRun {
  std::optional<std::string> since;  // "since" of its next page; none: from the vault's beginning
  std::optional<UtcTime> began;      // when it began, by this device's clock; none: not under way
  bool looks_back = false;           // it began where a look back must: its end counts as one
  // Its pages walk again what was pulled long ago (the look back, or a walk of the whole vault
  // such as a start's without a newest date) rather than what is new: they ask for the look
  // back's page limit, the forward run's for the rest (sync_task.hpp says why there are two).
  bool walks_back = false;
  // The forward run: of each device known, where its first page after which the pages that
  // followed could pass over a blob that device sealed left what it seals (PullCursor::
  // forward_reached once the run ends).
  std::map<std::string, SealedAfter> reached{};
  // The forward run while it walks the stretches of devices whose next blobs may be dated before
  // the newest date pulled (above): where it goes on once they are walked, the newest date pulled
  // as it began. None: it walks every date after where it is.
  std::optional<std::string> resume{};
  std::size_t stretch_pages = 0;  // pages walked in the stretch under way
  // What its pages bring for the first time reached the relay lately: a forward run that began
  // after one ended in this process, a look back after the first of the process. The leads other
  // pages teach are provisional.
  bool learns = false;
  bool operator==(const PullRun&) const = default;
};

// (memory id, clock) -> created_at of authentic blobs whose write or deletion failed here.
using UnwrittenBlobs = std::map<std::pair<std::string, std::uint64_t>, std::string>;
// The most of them remembered; past it, the latest dated are forgotten (a look back held before
// the earliest one still walks past their dates).
inline constexpr std::size_t kUnwrittenCap = 10'000;

// How long a device's lead is the largest a page told before a page sets it anew, and how long it
// is kept without a page renewing it.
inline constexpr std::chrono::hours kLeadRenewed{1};
inline constexpr std::chrono::hours kLeadKept{24 * 7};
inline constexpr std::chrono::minutes kProvisionalLeadKept = kPullOverlap;
// The most devices whose leads are kept; past it, the one renewed longest ago is forgotten.
inline constexpr std::size_t kLeadDevicesCap = 256;

// What this device knows of another's clock.
struct DeviceLead {
  std::chrono::milliseconds lead{};  // how far it runs ahead of this one's at least (negative: behind)
  UtcTime learned_at{};              // when a page set, raised or told it again, by this device's clock
  // Told only by blobs sealed at any time (a start's first pages): kept kProvisionalLeadKept, not
  // saved, and set anew by the first page whose new blobs reached the relay lately.
  bool provisional = false;
  bool operator==(const DeviceLead&) const = default;
};
using DeviceLeads = std::map<std::string, DeviceLead>;  // by device id

struct PullCursor {
  // The largest created_at of the authentic blobs pulled, never past the present when pulled;
  // only what carries the vault's authenticator moves it, so a relay cannot.
  std::optional<std::string> newest_pulled;
  DeviceLeads leads;  // of the other devices whose blobs were pulled
  // Of each other device, the date of its blob taken last (the latest, unless a later taken one is
  // dated earlier: its clock went back, or that blob reached the relay late).
  std::map<std::string, std::string> latest_taken;
  // The last forward run that ended: where it left what each device seals (PullRun::reached), and
  // when it began (for a device learned after its pages). None: none ended in this process.
  std::map<std::string, SealedAfter> forward_reached;
  std::optional<UtcTime> forward_began;
  PullRun forward;
  PullRun look_back;
  // When the last look back that reached its end began; none: no look back yet.
  std::optional<UtcTime> looked_back_at;
  UnwrittenBlobs unwritten;
};

// The newest date pulled as a start reads it back from sync_state.json: the saved text when it
// reads as a time not ahead of `now`, else none (the forward run then begins at the beginning).
std::optional<std::string> resumed_newest_pulled(const std::optional<std::string>& saved, UtcTime now);

// The leads as sync_state.json keeps them, and as a start reads them back: an entry whose time
// does not read, or whose lead lies beyond what a page may teach (-kPullOverlap .. kPullOverlap),
// is not taken.
std::map<std::string, SavedLead> saved_leads(const DeviceLeads& leads);
DeviceLeads resumed_leads(const std::map<std::string, SavedLead>& saved);

// Whether a look back is due at `now`: none yet, or `period` has passed since the last one began
// (or this device's clock went back past it).
bool look_back_due(const PullCursor& cursor, UtcTime now, std::chrono::seconds period);

// Where the next look back starts: the earliest of the newest authentic date pulled, kPullOverlap
// before the last look back began, and just before the earliest blob not written; from the
// beginning while there was no look back or nothing authentic was pulled.
std::optional<std::string> look_back_start(const PullCursor& cursor);

// Of each device known whose next blobs may be dated before the newest date pulled, its start:
// where the last forward run that ended left what it seals (above), the next run's stretch for it
// beginning there. Empty while no forward run has ended in this process.
std::map<std::string, std::string> stretch_starts(const PullCursor& cursor);

// Where the next forward run begins: the earliest of the newest date pulled and the stretches'
// starts. None: from the vault's beginning (nothing authentic pulled yet).
std::optional<std::string> forward_start(const PullCursor& cursor);

// Begins the forward run at `now` from forward_start (from the vault's beginning, a walk of the
// whole vault, without a newest date), unless it is under way; leads older than kLeadKept are
// forgotten first. A run that begins before the newest date pulled walks the stretches first, and
// goes on at that date once they are walked. Returns whether it began.
bool begin_forward(PullCursor& cursor, UtcTime now);

// Sets up the runs of a cycle that begins at `now`: a forward run not under way begins
// (begin_forward); a look back that is due begins, unless the forward run that begins now starts
// where it would (then that run counts as the look back). Returns whether the cycle walks a look
// back of its own.
bool begin_cycle(PullCursor& cursor, UtcTime now, std::chrono::seconds period = kLookBackPeriod);

// What a page tells of where the pull goes on. Dates past the present count for neither: a blob
// dated ahead would make every later page skip what is sealed until its date.
struct PageDates {
  std::optional<std::string> authentic;  // the largest created_at of its authentic blobs that reads as a time
  std::optional<std::string> any;        // the largest created_at of all its blobs, forged ones included
  bool has_more = false;                 // as the relay says
  // Of each other device, the latest date of its authentic blobs that this page brought for the
  // first time (count_sealed), as the blob carries it, whatever the present; and when the page
  // arrived.
  std::map<std::string, std::string> sealed{};
  UtcTime received_at{};
};

// Counts an authentic blob of another device, taken for the first time, into `page.sealed`: a
// date that does not read as a time, or a device id longer than any the vault makes, counts for
// nothing.
void count_sealed(PageDates& page, std::string_view device_id, std::string_view created_at);
inline constexpr std::size_t kMaxLeadDeviceIdBytes = 128;

enum class PageMove {
  Authentic,  // the run goes on from the page's newest authentic date
  Unusable,   // the run goes on past blobs nobody can use, by a date no authenticator covers
  RunEnded,   // the run has ended
};

// Moves `run` (the forward run or the look back of `cursor`) by one page. A page with more behind
// it moves `since` to its newest authentic date; failing that, to its newest date of any blob (so
// that a run gets past blobs nobody can use; such a date holds only within the run). A page that
// cannot move `since` forward (everything on it dated ahead, or at or before the cursor, or no
// blob at all) ends the run as a last page does: asking again would bring the same page for
// ever. A look back that ends records when it began. A run not under way begins at `asked_at`.
// The leads the page tells are learned first; the forward run notes the devices whose blobs
// sealed after `asked_at` the pages after it could pass over (forward_start), and, once that
// holds of every device whose stretch it walks, goes on at the next stretch's start, or at the
// date it resumes from.
PageMove advance_cursor(PullCursor& cursor, PullRun& run, const PageDates& page, UtcTime asked_at);

// The earliest `since` that a run under way, the next forward run or the next look back may still
// ask for: what the seen set must remember from. None: from the beginning.
std::optional<std::string> earliest_needed(const PullCursor& cursor);

// Remembers a blob whose write failed (its date read as a time).
void hold_unwritten(PullCursor& cursor, std::pair<std::string, std::uint64_t> key, const std::string& created_at);
// Forgets the blobs of `id` whose clocks are not above `clock`: written, or outdated.
void release_unwritten_up_to(PullCursor& cursor, const std::string& id, std::uint64_t clock);

// How many blobs the next page of a run asks for, learned from its pages on two counts.
//   - Size: a page refused for its size (larger than a device reads) lowers `fits` to half of
//     what it asked for (at least one); a page that held all it asked for within half of the
//     `page_cap` raises it to twice that, up to `most`. A page of fewer blobs says nothing of how
//     many more would fit, and leaves it: a quiet vault's empty pages would otherwise raise it
//     only for the next walk over big memories to lower it again, a refused page at a time.
//   - Time: a page is sized to take about `target` over the link as it is measured. One that
//     arrives whole in half the target or less lets the next ask for twice as many, full or not,
//     so that the count comes back after a bad spell within a few pages whatever the vault holds;
//     one that took more than twice the target has the next ask for as many as its blobs would
//     have been in the target (at least one). One that was arriving and did not arrive whole (it
//     stalled, was cut off, or ran past its time) halves it. A page whose head never came (no
//     connection, a reset, no answer) says nothing of its size and changes neither count.
//   - A bad spell: what the count was before the first page that lowered it for time is kept, and
//     the first page after it that arrives whole in half the target or less brings the count back
//     to it at once (within `fits`, and as far as late heads let it grow, below): a link that is
//     good again carries what it carried before, and a burst after the spell does not wait for
//     the count to double its way back a page a cycle.
//   - Late heads: two pages in a row at one place whose head did not come in time (the sync task
//     counts them) say that the relay, or a proxy before it, builds a page of that many whole
//     before it answers, and too slowly: the count halves, and that many becomes `late` (no bad
//     spell: what the count was before is not brought back). From then on the count grows toward
//     `late`, never to it, a step after each page that arrives whole in half the target or less.
//     One that held all it asked for shows that the relay answers that many in time, and lets
//     the next ask for twice as many, but at most halfway from there to `late`; one of fewer
//     blobs says nothing of how soon the relay answers more, and brings the count no further than
//     half of `late`, or the most a full page held since. So a relay that is slow to answer every
//     large page settles on the largest it answers in time, rather than being asked for a late
//     size again after each page that came in time. Heads late again once a full page has
//     arrived lower `late` to what those pages asked; with none between (a relay that answers no
//     page in time, whatever its size) it stays, so that the count comes back once the relay
//     answers again. `late` is kept with the count, for the daemon's life.
// `blobs` never exceeds `fits`.
struct PageLimit {
  std::size_t blobs;
  std::size_t fits;
  std::size_t before_spell = 0;  // what `blobs` was before it was lowered for time; 0: no spell
  std::size_t late = 0;          // pages of this many blobs had their heads come late; 0: none
  std::size_t answered = 0;      // since then, the most blobs of a full page that arrived
  bool operator==(const PageLimit&) const = default;
};
PageLimit page_limit_after_refusal(PageLimit limit, std::size_t asked);
PageLimit page_limit_after_cut(PageLimit limit, std::size_t asked);
// The second page in a row at one place, asking for `asked`, whose head did not come in time.
PageLimit page_limit_after_late_heads(PageLimit limit, std::size_t asked);
// A page cut at its time before its first blob arrived whole: fewer blobs would be no smaller, so
// the next asks for one (a lowering for time, as a cut is).
PageLimit page_limit_of_one(PageLimit limit);
PageLimit page_limit_after_page(PageLimit limit, std::size_t asked, std::size_t most, std::size_t page_blobs,
                                std::size_t page_bytes, std::size_t page_cap, std::chrono::nanoseconds took,
                                std::chrono::nanoseconds target);

// (memory id, clock) -> created_at of the authentic blobs already taken.
using SeenBlobs = std::map<std::pair<std::string, std::uint64_t>, std::string>;

// The most blobs the seen set remembers; past it, those dated earliest are forgotten (and,
// fetched again, are recognised by their clocks).
inline constexpr std::size_t kSeenBlobsCap = 20'000;

// Forgets the blobs dated before `since` (no page after it holds them), and the earliest dated
// beyond `cap`.
void trim_seen(SeenBlobs& seen, const std::optional<std::string>& since, std::size_t cap = kSeenBlobsCap);

// The most blobs the forward run's next page, asked at `now`, needs while it walks a stretch: the
// blobs of `seen` dated from its `since` to where what the devices of the stretch seal after `now`
// is dated, and two more; twice as many as the page before it in that stretch when that is more.
// None: the run walks no stretch (its page limit alone counts).
std::optional<std::size_t> stretch_page_blobs(const PullCursor& cursor, const SeenBlobs& seen, UtcTime now);

// A difference of clocks under this is not told: the Date of a reply has whole seconds, and a
// reply takes time to arrive.
inline constexpr std::chrono::minutes kClockTolerance{1};

// How far this device's clock runs ahead of the relay's (negative: behind), from the Date of a
// reply asked for at `asked_at` and received at `received_at` by this device's clock. None when
// the Date does not read, or when the clocks may agree within kClockTolerance (the reply's
// Date was written at some time in between, and counts whole seconds). Any two times the clocks
// can hold give their true difference: it is reckoned in milliseconds, which cannot overflow.
std::optional<std::chrono::seconds> clock_lead(std::string_view relay_date, UtcTime asked_at, UtcTime received_at);

// "15 min", "20 min 5 s", "1 h 0 min 3 s", "42 s": a length of time for a log line.
std::string spoken_span(std::chrono::seconds span);

}  // namespace tovrel::sync
