#include "app/gui/ContactSupportWindow.hpp"

#include <algorithm>

#include <QColor>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

namespace zirido::gui {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }
std::string std_(const QString& text) { return text.toStdString(); }

QLabel* wrappingLabel(QWidget* parent, const QString& text = {}) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QLabel* heading(QWidget* parent, const QString& text = {}) {
  auto* label = wrappingLabel(parent, text);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  label->setFont(font);
  return label;
}

WallClock::time_point toTimePoint(const QDateTime& when) {
  return WallClock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
}

}  // namespace

ContactSupportWindow::ContactSupportWindow(RunLoop& loop, QWidget* parent) : QWidget(parent), loop_(loop) {
  setWindowTitle(QStringLiteral("Contact Support"));
  auto* layout = new QVBoxLayout(this);
  pages_ = new QStackedWidget(this);
  pages_->addWidget(makeContactTypePage());
  pages_->addWidget(makeCollectLogsPage());
  pages_->addWidget(makeNewTicketPage());
  pages_->addWidget(makeTicketListPage());
  pages_->addWidget(makeReplyPage());
  pages_->addWidget(makeProgressPage());
  pages_->addWidget(makeConfirmationPage());
  pages_->addWidget(makeDocumentsPage());
  layout->addWidget(pages_, 1);

  auto* bar = new QHBoxLayout;
  status_ = wrappingLabel(this);
  previous_ = new QPushButton(QStringLiteral("Previous"), this);
  next_ = new QPushButton(QStringLiteral("Continue"), this);
  next_->setDefault(true);
  bar->addWidget(status_, 1);
  bar->addWidget(previous_);
  bar->addWidget(next_);
  layout->addLayout(bar);
  resize(620, 520);

  // A red line about the address goes once the customer edits it.
  connect(email_, &QLineEdit::textEdited, status_, &QLabel::clear);
  connect(previous_, &QPushButton::clicked, this,
          [this] { post([](ContactSupportWindowController& c) { c.previousButtonPushed(); }); });
  connect(next_, &QPushButton::clicked, this, [this] {
    if (shown_.page == SupportPage::confirmation) {
      close();
      post([](ContactSupportWindowController& c) { c.resetToFirstPage(); });
      return;
    }
    // The answers were taken on the page before; this page has only its list, kept by the
    // controller already.
    if (shown_.page == SupportPage::documents) {
      post([](ContactSupportWindowController& c) { c.nextButtonPushed(); });
      return;
    }
    post([answers = answers()](ContactSupportWindowController& c) {
      c.setAnswers(answers);
      c.nextButtonPushed();
    });
  });
  apply(shown_);
}

ContactSupportWindow::~ContactSupportWindow() = default;

QWidget* ContactSupportWindow::makeContactTypePage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(heading(page, QStringLiteral("How can we help you?")));
  const char* titles[] = {"Submit a new ticket", "Update an existing ticket", "Collect Logs"};
  for (int i = 0; i < 3; ++i) {
    typeButtons_[i] = new QRadioButton(QString::fromUtf8(titles[i]), page);
    layout->addWidget(typeButtons_[i]);
  }
  typeButtons_[0]->setChecked(true);
  auto* form = new QFormLayout;
  email_ = new QLineEdit(page);
  email_->setPlaceholderText(QStringLiteral("name@example.com"));
  form->addRow(QStringLiteral("Your email address:"), email_);
  layout->addLayout(form);
  notice_ = wrappingLabel(page);
  layout->addWidget(notice_);
  layout->addStretch(1);
  return page;
}

QWidget* ContactSupportWindow::makeCollectLogsPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(heading(page, QStringLiteral("Collect Logs")));
  layout->addWidget(wrappingLabel(
      page, QStringLiteral("The logs of this program and of the system, and facts about this computer, are collected "
                           "into one zip file that you can send to us.")));
  auto* form = new QFormLayout;
  collectOccurred_ = new QDateTimeEdit(QDateTime::currentDateTime(), page);
  collectOccurred_->setCalendarPopup(true);
  form->addRow(QStringLiteral("When did the problem occur?"), collectOccurred_);
  layout->addLayout(form);
  layout->addStretch(1);
  return page;
}

QWidget* ContactSupportWindow::makeNewTicketPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(heading(page, QStringLiteral("Submit a new ticket")));
  auto* form = new QFormLayout;
  name_ = new QLineEdit(page);
  company_ = new QLineEdit(page);
  requesterType_ = new QComboBox(page);
  requesterType_->addItem(QString::fromUtf8(kRequesterTypePrompt));
  for (const char* type : kRequesterTypes) requesterType_->addItem(QString::fromUtf8(type));
  endUserCompany_ = new QLineEdit(page);
  title_ = new QLineEdit(page);
  description_ = new QPlainTextEdit(page);
  occurred_ = new QDateTimeEdit(QDateTime::currentDateTime(), page);
  occurred_->setCalendarPopup(true);
  alreadySearched_ = new QCheckBox(QStringLiteral("I have searched the knowledge base"), page);
  attachLogs_ = new QCheckBox(QStringLiteral("Attach the logs of this computer"), page);
  attachLogs_->setChecked(true);
  form->addRow(QStringLiteral("Name *"), name_);
  form->addRow(QStringLiteral("Company"), company_);
  form->addRow(QStringLiteral("You are *"), requesterType_);
  form->addRow(QStringLiteral("End-user company"), endUserCompany_);
  form->addRow(QStringLiteral("Subject *"), title_);
  form->addRow(QStringLiteral("Description *"), description_);
  form->addRow(QStringLiteral("Problem occurred"), occurred_);
  form->addRow(QString(), alreadySearched_);
  form->addRow(QString(), attachLogs_);
  layout->addLayout(form);
  // An end user's company is their own.
  connect(requesterType_, &QComboBox::currentTextChanged, this,
          [this](const QString& type) { endUserCompany_->setEnabled(type != QStringLiteral("end-user")); });
  return page;
}

QWidget* ContactSupportWindow::makeTicketListPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  ticketListTitle_ = heading(page);
  tickets_ = new QListWidget(page);
  noTickets_ = wrappingLabel(page);
  layout->addWidget(ticketListTitle_);
  layout->addWidget(tickets_, 1);
  layout->addWidget(noTickets_);
  connect(tickets_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    const auto row = static_cast<std::size_t>(tickets_->row(item));
    post([row](ContactSupportWindowController& c) { c.selectTicket(row); });
  });
  return page;
}

QWidget* ContactSupportWindow::makeReplyPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  replyTitle_ = heading(page);
  layout->addWidget(replyTitle_);
  layout->addWidget(new QLabel(QStringLiteral("Your reply *"), page));
  reply_ = new QPlainTextEdit(page);
  layout->addWidget(reply_, 1);
  replyAttachLogs_ = new QCheckBox(QStringLiteral("Attach the logs of this computer"), page);
  layout->addWidget(replyAttachLogs_);
  largeFilesLabel_ = new QLabel(QStringLiteral("Large files for this ticket:"), page);
  largeFiles_ = new QListWidget(page);
  largeFiles_->setMaximumHeight(80);
  addLargeFile_ = new QPushButton(QStringLiteral("Add Files…"), page);
  layout->addWidget(largeFilesLabel_);
  layout->addWidget(largeFiles_);
  layout->addWidget(addLargeFile_, 0, Qt::AlignLeft);
  connect(addLargeFile_, &QPushButton::clicked, this, [this] {
    for (const QString& file : QFileDialog::getOpenFileNames(this, QStringLiteral("Files for support")))
      largeFiles_->addItem(file);
  });
  return page;
}

QWidget* ContactSupportWindow::makeProgressPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  progressTitle_ = heading(page);
  progressBar_ = new QProgressBar(page);
  progressText_ = wrappingLabel(page);
  progressDetail_ = wrappingLabel(page);
  auto* buttons = new QHBoxLayout;
  progressButton_ = new QPushButton(page);
  giveUpButton_ = new QPushButton(QStringLiteral("Cancel"), page);
  buttons->addStretch(1);
  buttons->addWidget(giveUpButton_);
  buttons->addWidget(progressButton_);
  layout->addWidget(progressTitle_);
  layout->addWidget(progressBar_);
  layout->addWidget(progressText_);
  layout->addWidget(progressDetail_);
  layout->addLayout(buttons);
  layout->addStretch(1);
  connect(progressButton_, &QPushButton::clicked, this,
          [this] { post([](ContactSupportWindowController& c) { c.progressButtonPushed(); }); });
  connect(giveUpButton_, &QPushButton::clicked, this,
          [this] { post([](ContactSupportWindowController& c) { c.cancelAmazonUpload(); }); });
  return page;
}

QWidget* ContactSupportWindow::makeConfirmationPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  confirmationTitle_ = heading(page);
  confirmationText_ = new QTextBrowser(page);
  confirmationText_->setOpenExternalLinks(true);
  layout->addWidget(confirmationTitle_);
  layout->addWidget(confirmationText_, 1);
  return page;
}

QWidget* ContactSupportWindow::makeDocumentsPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(heading(page, QStringLiteral("Documents")));
  documentsIntro_ = wrappingLabel(page);
  layout->addWidget(documentsIntro_);
  documents_ = new QListWidget(page);
  documents_->setSelectionMode(QAbstractItemView::SingleSelection);
  documents_->setWordWrap(true);
  documents_->setSpacing(3);
  layout->addWidget(documents_, 1);
  auto* buttons = new QHBoxLayout;
  addDocuments_ = new QPushButton(QStringLiteral("Add Files…"), page);
  removeDocument_ = new QPushButton(QStringLiteral("Remove"), page);
  removeDocument_->setEnabled(false);
  buttons->addWidget(addDocuments_);
  buttons->addWidget(removeDocument_);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(documents_, &QListWidget::currentRowChanged, this,
          [this](int row) { removeDocument_->setEnabled(row >= 0 && !shown_.busy); });
  connect(removeDocument_, &QPushButton::clicked, this, [this] { removeDocument(documents_->currentRow()); });
  connect(addDocuments_, &QPushButton::clicked, this, [this] {
    if (documentChooser_) {
      addDocuments(documentChooser_());
      return;
    }
    auto* dialog = new QFileDialog(this, QStringLiteral("Documents for support"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setDirectory(QDir::homePath());
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) { addDocuments(files); });
    dialog->open();
  });
  return page;
}

void ContactSupportWindow::addDocuments(const QStringList& files) {
  if (files.isEmpty()) return;
  std::vector<std::filesystem::path> paths;
  for (const QString& file : files) paths.emplace_back(std_(file));
  post([paths = std::move(paths)](ContactSupportWindowController& c) { c.addInvolvedDocuments(paths); });
}

void ContactSupportWindow::removeDocument(int row) {
  if (row < 0) return;
  post([row](ContactSupportWindowController& c) { c.removeInvolvedDocument(static_cast<std::size_t>(row)); });
}

void ContactSupportWindow::post(std::function<void(ContactSupportWindowController&)> fn) {
  if (controller_ == nullptr) return;
  loop_.post([controller = controller_, fn = std::move(fn)] { fn(*controller); });
}

SupportAnswers ContactSupportWindow::answers() const {
  SupportAnswers a;
  for (int i = 0; i < 3; ++i)
    if (typeButtons_[i]->isChecked()) a.contactType = static_cast<SupportContactType>(i);
  a.email = std_(email_->text());
  a.name = std_(name_->text());
  a.company = std_(company_->text());
  a.requesterType = std_(requesterType_->currentText());
  a.endUserCompany = std_(endUserCompany_->text());
  a.title = std_(title_->text());
  a.description = std_(description_->toPlainText());
  a.reply = std_(reply_->toPlainText());
  const bool collecting = shown_.page == SupportPage::collectLogs;
  a.occurred = toTimePoint(collecting ? collectOccurred_->dateTime() : occurred_->dateTime());
  a.attachLogs = shown_.page == SupportPage::reply ? replyAttachLogs_->isChecked() : attachLogs_->isChecked();
  a.alreadySearched = alreadySearched_->isChecked();
  for (int i = 0; i < largeFiles_->count(); ++i) a.largeFiles.emplace_back(std_(largeFiles_->item(i)->text()));
  return a;
}

void ContactSupportWindow::render(const ContactSupportWindowState& state) {
  QMetaObject::invokeMethod(
      this, [this, state] { apply(state); }, Qt::QueuedConnection);
}

QString ContactSupportWindow::linkedHtml(const QString& text) {
  static const QRegularExpression address(QStringLiteral("https?://[^\\s<]+[^\\s<.,;:)]"));
  QStringList lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // A line that is a path of its own (where the zip lies) opens in the file manager.
    if (line.startsWith(QLatin1Char('/'))) {
      lines << QStringLiteral("<a href=\"%1\">%2</a>")
                   .arg(QUrl::fromLocalFile(line).toString(QUrl::FullyEncoded).toHtmlEscaped(), line.toHtmlEscaped());
      continue;
    }
    QString html;
    qsizetype at = 0;
    for (auto it = address.globalMatch(line); it.hasNext();) {
      const auto match = it.next();
      const QString url = match.captured(0);
      html += line.mid(at, match.capturedStart() - at).toHtmlEscaped();
      html += QStringLiteral("<a href=\"%1\">%1</a>").arg(url.toHtmlEscaped());
      at = match.capturedEnd();
    }
    lines << html + line.mid(at).toHtmlEscaped();
  }
  return lines.join(QStringLiteral("<br>"));
}

void ContactSupportWindow::apply(const ContactSupportWindowState& state) {
  shown_ = state;
  pages_->setCurrentIndex(static_cast<int>(state.page));

  typeButtons_[0]->setEnabled(state.deskConfigured && !state.busy);
  typeButtons_[1]->setEnabled(state.deskConfigured && !state.busy);
  typeButtons_[2]->setEnabled(!state.busy);
  typeButtons_[static_cast<int>(state.contactType)]->setChecked(true);
  email_->setEnabled(state.deskConfigured && !state.busy);
  notice_->setText(qt(state.notice));
  notice_->setVisible(!state.notice.empty());

  status_->setText(qt(state.status));
  const char* color = state.tone == SupportTone::error     ? "#c0392b"
                      : state.tone == SupportTone::success ? "#1e8449"
                                                           : "";
  status_->setStyleSheet(*color ? QStringLiteral("color: %1;").arg(QLatin1String(color)) : QString());
  if (state.checkMark) status_->setText(QStringLiteral("✔ ") + status_->text());

  for (QWidget* field : std::initializer_list<QWidget*>{name_, company_, requesterType_, title_, description_,
                                                        occurred_, attachLogs_, reply_, replyAttachLogs_}) {
    field->setEnabled(!state.busy);
  }
  endUserCompany_->setEnabled(!state.busy && requesterType_->currentText() != QStringLiteral("end-user"));

  ticketListTitle_->setText(qt(state.ticketListTitle));
  if (tickets_->count() != static_cast<int>(state.tickets.size()) || state.page == SupportPage::ticketList) {
    tickets_->clear();
    for (const auto& ticket : state.tickets) tickets_->addItem(qt("#" + ticket.ticketID + " - " + ticket.subject));
  }
  tickets_->setVisible(!state.tickets.empty());
  noTickets_->setText(qt(state.noTicketsText));
  noTickets_->setVisible(!state.noTicketsText.empty());

  replyTitle_->setText(qt(state.replyTitle));
  largeFilesLabel_->setVisible(state.largeFilesAllowed);
  largeFiles_->setVisible(state.largeFilesAllowed);
  addLargeFile_->setVisible(state.largeFilesAllowed);

  progressTitle_->setText(qt(state.progressTitle));
  progressText_->setText(qt(state.progressText));
  progressDetail_->setText(qt(state.progressDetail));
  if (state.progressFraction < 0) {
    progressBar_->setRange(0, 0);
  } else {
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(static_cast<int>(state.progressFraction * 1000));
  }
  progressButton_->setText(qt(state.progressButton));
  progressButton_->setVisible(!state.progressButton.empty());
  giveUpButton_->setVisible(state.canCancel);

  documentsIntro_->setText(
      QStringLiteral("Add files of your own that show the problem: a settings file, a screenshot, a recording. "
                     "They are copied into the support file with the logs. Each file may be up to %1; a file that "
                     "cannot be read is left out.")
          .arg(qt(byteSizeText(state.largestDocumentBytes))));
  const int selected = documents_->currentRow();
  documents_->clear();
  for (const auto& row : state.documents) {
    QString text = qt(row.path.filename().string()) + QStringLiteral(" — ") + qt(row.path.parent_path().string());
    if (!row.problem.empty()) {
      text = QStringLiteral("⚠ ") + text + QStringLiteral("\n") + qt(row.path.filename().string() + " " + row.problem) +
             QStringLiteral(": it is left out.");
    } else if (row.secretsRemoved) {
      text += QStringLiteral("\nThis program's settings file: its secrets (the API token) are removed from the copy.");
    }
    auto* item = new QListWidgetItem(text, documents_);
    item->setToolTip(qt(row.path.string()));
    if (!row.problem.empty()) item->setForeground(QColor(0xc0, 0x39, 0x2b));
  }
  documents_->setCurrentRow(std::min(selected, documents_->count() - 1));
  documents_->setEnabled(!state.busy);
  addDocuments_->setEnabled(!state.busy);
  removeDocument_->setEnabled(!state.busy && documents_->currentRow() >= 0);

  confirmationTitle_->setText(qt(state.confirmationTitle));
  confirmationText_->setHtml(linkedHtml(qt(state.confirmationText)));

  previous_->setEnabled(state.previousEnabled);
  next_->setEnabled(state.nextEnabled && !state.busy);
  previous_->setVisible(state.page != SupportPage::progress && state.page != SupportPage::confirmation);
  next_->setVisible(state.page != SupportPage::progress && state.page != SupportPage::ticketList);
  switch (state.page) {
    case SupportPage::newTicket:
      next_->setText(QStringLiteral("Submit New Ticket"));
      break;
    case SupportPage::reply:
      next_->setText(QStringLiteral("Send"));
      break;
    case SupportPage::collectLogs:
      next_->setText(QStringLiteral("Collect Logs"));
      break;
    case SupportPage::confirmation:
      next_->setText(QStringLiteral("Done"));
      break;
    default:
      next_->setText(QStringLiteral("Continue"));
      break;
  }
}

void ContactSupportWindow::showWindow() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        show();
        raise();
        activateWindow();
      },
      Qt::QueuedConnection);
}

void ContactSupportWindow::shake() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        ++shakes_;
        auto* animation = new QPropertyAnimation(this, "pos", this);
        const QPoint at = pos();
        animation->setDuration(300);
        for (int i = 1; i < 6; ++i) animation->setKeyValueAt(i / 6.0, at + QPoint(i % 2 ? 10 : -10, 0));
        animation->setStartValue(at);
        animation->setEndValue(at);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
      },
      Qt::QueuedConnection);
}

void ContactSupportWindow::showAlert(const Alert& alert) {
  QMetaObject::invokeMethod(
      this,
      [this, alert] {
        auto* box = new QMessageBox(this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(alert.critical ? QMessageBox::Critical : QMessageBox::Warning);
        box->setWindowTitle(qt(alert.title));
        box->setText(qt(alert.title));
        box->setInformativeText(qt(alert.text));
        for (const auto& button : alert.buttons) box->addButton(qt(button), QMessageBox::AcceptRole);
        box->setWindowModality(Qt::WindowModal);
        box->open();
      },
      Qt::QueuedConnection);
}

void ContactSupportWindow::chooseCollectionLocation(const std::string& prompt, const std::string& button) {
  QMetaObject::invokeMethod(
      this,
      [this, prompt, button] {
        auto answer = [this](std::optional<std::filesystem::path> location) {
          post([location](ContactSupportWindowController& c) { c.setLogsCollectionLocationPath(location); });
        };
        if (locationChooser_) {
          answer(locationChooser_());
          return;
        }
        auto* dialog = new QFileDialog(this, qt(prompt));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept, qt(button));
        dialog->setDirectory(QDir::homePath());
        // Either answer ends the question once: the dialog deletes itself when it closes.
        connect(dialog, &QFileDialog::fileSelected, this,
                [answer](const QString& folder) { answer(std::filesystem::path(std_(folder))); });
        connect(dialog, &QFileDialog::rejected, this, [answer] { answer(std::nullopt); });
        dialog->open();
      },
      Qt::QueuedConnection);
}

}  // namespace zirido::gui
