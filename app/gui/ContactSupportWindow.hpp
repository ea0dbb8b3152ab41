#pragma once
// The support window: a step-by-step dialog that renders what ContactSupportWindowController
// says and posts the customer's answers and actions to the core's main loop. Calls from the
// controller arrive on that loop and are queued to the Qt thread.

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/platform/RunLoop.hpp"
#include "app/support/ContactSupportWindowController.hpp"

namespace zirido::gui {

class ContactSupportWindow : public QWidget, public ContactSupportWindowView {
  Q_OBJECT

 public:
  explicit ContactSupportWindow(RunLoop& loop, QWidget* parent = nullptr);
  ~ContactSupportWindow() override;
  // Before the first call of the controller; the controller is made with this view.
  void setController(ContactSupportWindowController* controller) { controller_ = controller; }

  // ContactSupportWindowView, from the core's main loop.
  void render(const ContactSupportWindowState& state) override;
  void showWindow() override;
  void shake() override;
  void showAlert(const Alert& alert) override;
  void chooseCollectionLocation(const std::string& prompt, const std::string& button) override;

  // Answers the location question instead of a file dialog (tests, screenshots).
  void setLocationChooser(std::function<std::optional<std::filesystem::path>()> chooser) {
    locationChooser_ = std::move(chooser);
  }

  // The documents step: files of the customer's own for the support folder. The "Add Files…"
  // button asks `chooser` instead of a file dialog when one is set (tests, screenshots).
  void setDocumentChooser(std::function<QStringList()> chooser) { documentChooser_ = std::move(chooser); }
  void addDocuments(const QStringList& files);
  void removeDocument(int row);

  // The confirmation text as the window shows it: escaped, with its addresses as links.
  static QString linkedHtml(const QString& text);

  // The widgets, for tests.
  QStackedWidget* pages() const { return pages_; }
  const ContactSupportWindowState& shown() const { return shown_; }
  QRadioButton* contactTypeButton(SupportContactType type) const { return typeButtons_[static_cast<int>(type)]; }
  QLineEdit* emailField() const { return email_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* noticeLabel() const { return notice_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* previousButton() const { return previous_; }
  QLineEdit* nameField() const { return name_; }
  QLineEdit* companyField() const { return company_; }
  QComboBox* requesterTypeList() const { return requesterType_; }
  QLineEdit* endUserCompanyField() const { return endUserCompany_; }
  QLineEdit* titleField() const { return title_; }
  QPlainTextEdit* descriptionField() const { return description_; }
  QCheckBox* attachLogsBox() const { return attachLogs_; }
  QListWidget* ticketList() const { return tickets_; }
  QLabel* ticketListTitle() const { return ticketListTitle_; }
  QLabel* noTicketsLabel() const { return noTickets_; }
  QLabel* replyTitle() const { return replyTitle_; }
  QPlainTextEdit* replyField() const { return reply_; }
  QCheckBox* replyAttachLogsBox() const { return replyAttachLogs_; }
  QLabel* progressTitle() const { return progressTitle_; }
  QLabel* progressText() const { return progressText_; }
  QPushButton* progressButton() const { return progressButton_; }
  QLabel* confirmationTitle() const { return confirmationTitle_; }
  QTextBrowser* confirmationText() const { return confirmationText_; }
  QListWidget* documentList() const { return documents_; }
  QLabel* documentsIntro() const { return documentsIntro_; }
  QPushButton* addDocumentsButton() const { return addDocuments_; }
  QPushButton* removeDocumentButton() const { return removeDocument_; }
  int shakes() const { return shakes_; }

 private:
  // Runs fn on the core's loop with the controller, when there is one.
  void post(std::function<void(ContactSupportWindowController&)> fn);
  SupportAnswers answers() const;
  void apply(const ContactSupportWindowState& state);
  QWidget* makeContactTypePage();
  QWidget* makeCollectLogsPage();
  QWidget* makeNewTicketPage();
  QWidget* makeTicketListPage();
  QWidget* makeReplyPage();
  QWidget* makeProgressPage();
  QWidget* makeConfirmationPage();
  QWidget* makeDocumentsPage();

  RunLoop& loop_;
  ContactSupportWindowController* controller_ = nullptr;
  ContactSupportWindowState shown_;
  std::function<std::optional<std::filesystem::path>()> locationChooser_;
  std::function<QStringList()> documentChooser_;
  int shakes_ = 0;

  QStackedWidget* pages_;
  QLabel* status_;
  QPushButton* previous_;
  QPushButton* next_;
  // First page.
  QRadioButton* typeButtons_[3];
  QLineEdit* email_;
  QLabel* notice_;
  // Collect logs.
  QDateTimeEdit* collectOccurred_;
  // New ticket.
  QLineEdit* name_;
  QLineEdit* company_;
  QComboBox* requesterType_;
  QLineEdit* endUserCompany_;
  QLineEdit* title_;
  QPlainTextEdit* description_;
  QDateTimeEdit* occurred_;
  QCheckBox* alreadySearched_;
  QCheckBox* attachLogs_;
  // Ticket list and reply.
  QLabel* ticketListTitle_;
  QListWidget* tickets_;
  QLabel* noTickets_;
  QLabel* replyTitle_;
  QPlainTextEdit* reply_;
  QCheckBox* replyAttachLogs_;
  QLabel* largeFilesLabel_;
  QListWidget* largeFiles_;
  QPushButton* addLargeFile_;
  // Progress and confirmation.
  QLabel* progressTitle_;
  QProgressBar* progressBar_;
  QLabel* progressText_;
  QLabel* progressDetail_;
  QPushButton* progressButton_;
  QPushButton* giveUpButton_;
  QLabel* confirmationTitle_;
  QTextBrowser* confirmationText_;
  // Documents.
  QLabel* documentsIntro_;
  QListWidget* documents_;
  QPushButton* addDocuments_;
  QPushButton* removeDocument_;
};

}  // namespace zirido::gui
