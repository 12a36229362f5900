#include "station/RunWorker.h"

#include "update/SecretMask.h"

namespace orb::station {
namespace {

// The procedure's front end over a screen: each call on the UI thread.
class TScreenFront : public update::TFrontEnd {
public:
    TScreenFront(TScreenTie& tie, const TRunRecords* records) : tie_(tie), records_(records) {}

    std::string PortName() override { return Read(&TRunScreen::PortName); }
    std::string UserName() override { return Read(&TRunScreen::UserName); }
    std::string Password() override
    {
        password_ = Read(&TRunScreen::Password);
        return password_;
    }
    std::string Address() override { return Read(&TRunScreen::Address); }
    bool SuccessSeen() override
    {
        bool seen = false;
        tie_.OnScreen([&](TRunScreen& screen) { seen = screen.SuccessSeen(); });
        return seen;
    }
    void StepBegun(int, const std::string&) override {}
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
        std::string text;
        tie_.OnScreen([&](TRunScreen& screen) { text = (screen.*input)(); });
        return text;
    }

    TScreenTie& tie_;
    const TRunRecords* records_;
    std::string password_;  // as read for this run, to mask it
};

}  // namespace

TRunWorker::TRunWorker(std::shared_ptr<TScreenTie> tie, std::shared_ptr<TRunRecords> records,
                       TRunSettings settings)
    : TThread(true), tie_(std::move(tie)), screenFront_(std::make_unique<TScreenFront>(*tie_, records.get())),
      front_(*screenFront_), line_(*tie_), records_(std::move(records)), settings_(std::move(settings))
{
}

TRunWorker::TRunWorker(update::TFrontEnd& front, TPortKeeper& port, std::shared_ptr<TRunRecords> records,
                       TRunSettings settings)
    : TThread(true), front_(front), line_(port), records_(std::move(records)), settings_(std::move(settings))
{
}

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

}  // namespace orb::station
