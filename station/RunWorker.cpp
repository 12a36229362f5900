/*
 * Runs one update on its own thread and connects update::RunUpdate to whoever shows it. For a
 * screen, an adapter turns each front end call into a blocking call over the tie, so inputs come
 * back and progress goes out on the UI thread. Once the tie is cut, such a call throws, and the
 * exception ends the procedure and brings Execute to return without onEnd. A caller's own front
 * end is called directly.
 */
#include "station/RunWorker.h"

#include "update/SecretMask.h"

#include <algorithm>

namespace orb::station {
namespace {

// The procedure's front end over a screen: each call on the UI thread.
class TScreenFront : public update::TFrontEnd {
public:
    TScreenFront(TScreenTie& tie, const TRunRecords* records, const std::optional<update::TRunInputs>& inputs)
        : tie_(tie), records_(records), inputs_(inputs)
    {
    }

    std::string PortName() override { return inputs_ ? inputs_->port : Read(&TRunScreen::PortName); }
    std::string UserName() override { return inputs_ ? inputs_->user : Read(&TRunScreen::UserName); }
    std::string Password() override
    {
        // Kept because Outcome masks this same value at the end of the run, without asking the
        // screen again.
        password_ = inputs_ ? inputs_->password : Read(&TRunScreen::Password);
        return password_;
    }
    std::string Address() override { return inputs_ ? inputs_->address : Read(&TRunScreen::Address); }
    bool SuccessSeen() override
    {
        bool seen = false;
        tie_.OnScreen([&](TRunScreen& screen) { seen = screen.SuccessSeen(); });
        return seen;
    }
    void StepBegun(int step, const std::string&) override
    {
        tie_.OnScreen([&](TRunScreen& screen) { screen.StepBegun(step); });
    }
    void Progress(int position) override
    {
        tie_.OnScreen([&](TRunScreen& screen) { screen.Progress(position); });
    }
    void ImagesChecked(const std::vector<update::TImagePrint>& prints) override
    {
        std::string lines;
        for (const update::TImagePrint& print : prints)
            lines += "Start checked " + update::PrintText(print) + "\n";
        tie_.OnScreen([&](TRunScreen& screen) { screen.ImagesChecked(lines); });
    }
    void Outcome(const update::TOutcome& outcome) override
    {
        std::string text = records_ ? records_->OutcomeText(outcome) : outcome.text;
        if (!records_ && !outcome.detail.empty())
            text += "\n" + outcome.detail;
        // A reason may quote what the device or a peer said.
        text = update::TSecretMask(password_).Whole(text);
        tie_.OnScreen([&](TRunScreen& screen) { screen.RunEnded(outcome, text); });
    }

private:
    std::string Read(std::string (TRunScreen::*input)())
    {
        // Filling a local by reference works because OnScreen returns only after the UI thread has
        // run the call, or throws.
        std::string text;
        tie_.OnScreen([&](TRunScreen& screen) { text = (screen.*input)(); });
        return text;
    }

    TScreenTie& tie_;
    const TRunRecords* records_;
    const std::optional<update::TRunInputs>& inputs_;
    std::string password_;  // as read for this run, to mask it
};

}  // namespace

// The members are built in the order the header declares them: the adapter refers to tie_ and
// settings_.inputs, so both must come before it, and records.get() must be read before records_
// takes the pointer over. Reordering the fields would break this.
TRunWorker::TRunWorker(std::shared_ptr<TScreenTie> tie, std::shared_ptr<TRunRecords> records,
                       TRunSettings settings)
    : TThread(true), tie_(std::move(tie)), settings_(std::move(settings)),
      screenFront_(std::make_unique<TScreenFront>(*tie_, records.get(), settings_.inputs)), front_(*screenFront_),
      line_(*tie_), records_(std::move(records))
{
}

// tie_ stays null here, and Execute takes that as the sign to pass the sleep setting on unchanged.
TRunWorker::TRunWorker(update::TFrontEnd& front, TPortKeeper& port, std::shared_ptr<TRunRecords> records,
                       TRunSettings settings)
    : TThread(true), settings_(std::move(settings)), front_(front), line_(port), records_(std::move(records))
{
}

// Any other worker is joined here, while the members that Execute uses still exist.
TRunWorker::~TRunWorker()
{
    // A self-releasing worker is deleted by its own thread at its end.
    if (!FreeOnTerminate())
        WaitFor();
}

void TRunWorker::Execute()
{
    update::TRunOptions options;
    options.sleep = settings_.sleep;
    if (tie_)
        options.sleep = [this](std::uint32_t milliseconds) { Wait(milliseconds); };
    options.stop = settings_.stop;
    options.stoppedText = settings_.stoppedText;
    options.imageFolder = settings_.imageFolder;
    options.imagePrints = settings_.imagePrints;
    if (records_) {
        options.transfers = &records_->Ledger();
        options.log = records_->Log();
    }
    update::TOutcome outcome;
    try {
        outcome = update::RunUpdate(line_, front_, options);
    } catch (const update::ERunAbandoned&) {
        // The screen and its port are gone: nothing is left to tell or close.
        return;
    } catch (const std::exception& error) {
        outcome = update::TOutcome{update::TOutcomeKind::okError, error.what(), {}, 0};
    }
    if (settings_.onEnd)
        settings_.onEnd(outcome);
}

// A wait of 2500 ms becomes parts of 1000, 1000 and 500, each reported once it has passed. A
// supplied sleep is called and reported once, with the full length. The reports go through the
// tie, so a window closed during a long wait ends the run at the next one.
void TRunWorker::Wait(std::uint32_t milliseconds)
{
    const auto waited = [this](std::uint32_t part) {
        tie_->OnScreen([&](TRunScreen& screen) { screen.Waited(part); });
    };
    if (settings_.sleep) {
        settings_.sleep(milliseconds);
        waited(milliseconds);
        return;
    }
    // In seconds, so that a screen counts the time left down as it goes.
    constexpr std::uint32_t kPart = 1000;
    while (milliseconds > 0 && !(settings_.stop && *settings_.stop)) {
        // Taking the smaller of the two keeps the unsigned subtraction below from wrapping past
        // zero.
        const std::uint32_t part = std::min(milliseconds, kPart);
        update::SleepUnlessStopped(part, settings_.stop);
        waited(part);
        milliseconds -= part;
    }
}

}  // namespace orb::station
