// The saved-model table, the back-fill of a checked model and the deletion of saved models.

#include "tests/widgets/test_learning_panel_fixture.h"

#include "tests/support/test_support.h"
#include "trainer/checkpoint.h"

#include <QComboBox>
#include <QDate>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>

#include <gmock/gmock.h>
#include <torch/torch.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Button = QMessageBox::StandardButton;

// The visible text of one table row. Comparing whole rows through operator== lets a test state the
// expected table as a single vector, so a missing row, an extra row or a wrong order fails the
// same assertion.
struct Row {
  std::string name;
  std::string model;
  std::string targets;
  bool operator==(const Row& other) const {
    return name == other.name && model == other.model && targets == other.targets;
  }
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row;
// without it a failed comparison would print raw bytes instead of the cell texts.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name << " | " << row.model << " | " << row.targets;
}

// Reads the table from top to bottom, so the order of the result is the order on screen. Each cell
// is dereferenced without a check, and QTableWidget::item returns null for a cell that was never
// given an item; the panel therefore has to set an item even where the text is empty.
std::vector<Row> table_rows(const QTableWidget* table) {
  std::vector<Row> rows;
  for (int row = 0; row < table->rowCount(); ++row)
    rows.push_back({table->item(row, COL_NAME)->text().toStdString(),
                    table->item(row, COL_MODEL)->text().toStdString(),
                    table->item(row, COL_TARGETS)->text().toStdString()});
  return rows;
}

// A checkpoint of the trainer whose model saved no hyper-parameters.
void trainer_checkpoint_without_configuration(const fs::path& file) { trainer::write_checkpoint(file, {}); }

class SavedModelsTest : public LearningPanelTest {
 protected:
  // A saved model trained on `targets`, its one checkpoint directly in its folder.
  void save(const std::string& name, const Names& targets, seconds age = seconds(0)) {
    // Folder, file prefix and configured model name are the same here. Tests that need them to
    // differ call save_model_checkpoint themselves.
    save_model_checkpoint(models_root() / name / (name + "-best-epoch=01-val_recon_loss=0.1000.ckpt"),
                          trained_cfg(name, targets), "hyper_parameters", age);
  }

  // Returns a list rather than one name, so that two boxes checked at once show up as a failure
  // instead of being hidden behind the first match.
  Names checked_models() const {
    Names names;
    for (int row = 0; row < panel->QT_models->rowCount(); ++row)
      if (panel->QT_models->item(row, COL_NAME)->checkState() == Qt::Checked)
        names.push_back(panel->QT_models->item(row, COL_NAME)->text().toStdString());
    return names;
  }
};

// ---- the table --------------------------------------------------------------------------

TEST_F(SavedModelsTest, ListsEachReadableEntryInNameOrderFromItsNewestCheckpoint) {
  save("a", {"gr", "dt"});
  // A link back to its own folder is not walked into.
  fs::create_directory_symlink(models_root() / "a", models_root() / "a" / "again");
  // Only the newest checkpoint counts, wherever it lies below the folder.
  save_model_checkpoint(models_root() / "Bnested" / "x" / "y" / "old.ckpt", trained_cfg("B", {"rt"}),
                        "hyper_parameters", seconds(100));
  // At 10 seconds old this beats the sibling at 100 seconds, so the row must show "dt, gr" and not
  // "rt". The two lie in different subfolders, which means the choice has to be made across the
  // whole tree below the model's folder.
  save_model_checkpoint(models_root() / "Bnested" / "deep" / "er" / "new.ckpt",
                        trained_cfg("B", {"dt", "gr"}), "hyper_parameters", seconds(10));
  // The older key for the hyper-parameters must give a full row just like the current one.
  save_model_checkpoint(models_root() / "c" / "m.ckpt", trained_cfg("c", {"rt"}), "hparams");
  // Three entries that must not become rows: a file lying directly in the models folder, a folder
  // tree without a checkpoint, and a folder whose checkpoint has unreadable content. Each of them
  // accounts for one console line counted below.
  std::ofstream(models_root() / "plain.ckpt") << "a plain file";
  fs::create_directories(models_root() / "b_empty" / "sub");
  std::ofstream(models_root() / "b_empty" / "sub" / "notes.txt") << "no checkpoint";
  fs::create_directories(models_root() / "broken");
  std::ofstream(models_root() / "broken" / "m.ckpt") << "not a checkpoint";
  ::testing::internal::CaptureStderr();
  // Embedding the panel fills the table, so stderr has to be captured before this call for the
  // messages about skipped entries to be seen.
  embed();
  const std::string console = ::testing::internal::GetCapturedStderr();
  // The order is by character code, which puts the capital "B" before "a". The first cell is the
  // name of the folder, "Bnested", although the configuration inside calls the model "B".
  EXPECT_EQ(table_rows(panel->QT_models), (std::vector<Row>{{"Bnested", "SimpleRegressor", "dt, gr"},
                                                            {"a", "SimpleRegressor", "gr, dt"},
                                                            {"c", "SimpleRegressor", "rt"}}));
  std::size_t failures = 0;
  // Counts occurrences of the message prefix by searching again one position after each hit; the
  // loop ends when find returns npos.
  for (std::size_t at = console.find("读取模型配置失败: "); at != std::string::npos;
       at = console.find("读取模型配置失败: ", at + 1))
    ++failures;
  EXPECT_EQ(failures, 3u) << console;
  for (int row = 0; row < panel->QT_models->rowCount(); ++row) {
    const QTableWidgetItem* name = panel->QT_models->item(row, COL_NAME);
    EXPECT_EQ(name->checkState(), Qt::Unchecked);
    EXPECT_TRUE(name->flags() & Qt::ItemIsUserCheckable);
  }
  EXPECT_TRUE(checked_models().empty());
  expect_defaults();
}

TEST_F(SavedModelsTest, TemporariesOfCheckpointWritesAreNoCheckpoints) {
  // A write cut short leaves its temporary, newer than the model's checkpoint and not one.
  save("m1", {"gr"}, seconds(60));
  // The name comes from the trainer's own helper, so this test keeps matching the names that the
  // checkpoint writer really leaves behind.
  const std::string temporary = trainer::temporary_checkpoint_name("m1-best-epoch=02-val_recon_loss=0.0500.ckpt", 7);
  write_file(models_root() / "m1" / temporary, "cut short");
  // This folder holds nothing but a temporary. It must be reported as having no .ckpt file, which
  // is the text looked for in the console output, and not as having a damaged one.
  write_file(models_root() / "killed" / temporary, "cut short");
  ::testing::internal::CaptureStderr();
  embed();
  const std::string console = ::testing::internal::GetCapturedStderr();
  // The temporary in "m1" is newer than the checkpoint, which is 60 seconds old. If it counted as
  // a checkpoint it would be picked as the newest, fail to load, and the row would be missing.
  EXPECT_EQ(table_rows(panel->QT_models), (std::vector<Row>{{"m1", "SimpleRegressor", "gr"}}));
  EXPECT_THAT(console, ::testing::HasSubstr("没有 .ckpt 文件"));
}

// A missing configuration is not a read error: the model keeps its row, can be checked and locks
// the controls like any other, but the fields fall back to the default name with today's date and
// the default model type.
TEST_F(SavedModelsTest, ACheckpointWithoutAConfigurationListsWithEmptyCellsAndFillsTheDefaults) {
  fs::create_directories(models_root() / "bare");
  trainer_checkpoint_without_configuration(models_root() / "bare" / "m.ckpt");
  embed();
  EXPECT_EQ(table_rows(panel->QT_models), (std::vector<Row>{{"bare", "", ""}}));
  set_model_checked("bare", true);
  EXPECT_TRUE(controls_locked());
  EXPECT_EQ(panel->QLE_new_model_name->text(), "dlm_" + QDate::currentDate().toString("yyyyMMdd"));
  EXPECT_EQ(panel->QCB_model->currentText(), "SimpleRegressor");
}

// The bytes of a checkpoint whose top-level value is `root`, written as the trainer writes one.
std::string pickled(const nlohmann::ordered_json& root) {
  // The bytes are copied by iterator range because a pickled archive contains zero bytes, at which
  // a conversion from a C string would stop.
  const std::vector<char> bytes = torch::pickle_save(trainer::json_to_ivalue(root));
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(SavedModelsTest, AFileThatIsNoReadableCheckpointIsLeftOutWithAConsoleLineNamingItAndWhy) {
  // Does two jobs: its bytes are the source for the damaged variants below, and its row proves
  // that unreadable neighbours do not keep a good model out of the table.
  save_model_checkpoint(models_root() / "whole" / "m.ckpt", trained_cfg("whole", {"gr"}));
  std::string whole;
  {
    std::ifstream in(models_root() / "whole" / "m.ckpt", std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(whole.size(), 200u);
  // One byte of the pickled dictionary changed, past the container's own headers.
  std::string flipped = whole;
  // The search must succeed before the index is used. Replacing one letter keeps the length of the
  // file, so this case differs from the truncated one: the container still looks complete and just
  // its content is wrong.
  const std::size_t key = flipped.find("cfg_dict");
  ASSERT_NE(key, std::string::npos);
  flipped[key] = 'C';
  // The configuration in here is valid, so the absent "state_dict" is the one thing left for the
  // reader to object to.
  const nlohmann::ordered_json no_state = {{"hyper_parameters", {{"cfg_dict", trained_cfg("x", {"gr"}).to_dict()}}}};
  struct Case {
    std::string model;
    std::string bytes;
    std::string reason;
  };
  // The cases go from files that are no checkpoint at all, through damaged ones, to intact pickles
  // with the wrong structure. The empty state is written as json::object() because a bare {} would
  // become null, and the reader has to get past "state_dict" before it can complain about
  // "hyper_parameters".
  const std::vector<Case> cases = {
      {"text", "not a checkpoint", "is not a checkpoint file"},
      {"empty", "", "is not a checkpoint file"},
      {"truncated", whole.substr(0, whole.size() / 2), "cannot be read: it is damaged"},
      {"flipped", flipped, "cannot be read: it is damaged"},
      {"a_list", pickled({1, 2, 3}), "holds no dictionary at its top"},
      {"no_state", pickled(no_state), "holds no \"state_dict\""},
      {"text_hparams", pickled({{"state_dict", nlohmann::ordered_json::object()}, {"hyper_parameters", "gr"}}),
       "has a \"hyper_parameters\" that is not a dictionary"},
  };
  for (const Case& c : cases) write_file(models_root() / c.model / "m.ckpt", c.bytes);
  fs::create_directories(models_root() / "dangling");
  // The link has a .ckpt name but its target does not exist, so the failure comes from opening the
  // file and not from its content.
  fs::create_symlink(models_root() / "nowhere.ckpt", models_root() / "dangling" / "m.ckpt");
  ::testing::internal::CaptureStderr();
  embed();
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(table_rows(panel->QT_models), (std::vector<Row>{{"whole", "SimpleRegressor", "gr"}})) << console;
  // The one console line that names the model's file.
  auto line_of = [&console](const fs::path& file) {
    // Gives an empty string when no line names the file. The prefix checks below then fail, so a
    // skipped model that was not reported cannot pass unnoticed.
    std::istringstream lines(console);
    std::string found;
    for (std::string line; std::getline(lines, line);)
      if (line.find(file.u8string()) != std::string::npos) found = line;
    return found;
  };
  for (const Case& c : cases) {
    const std::string line = line_of(models_root() / c.model / "m.ckpt");
    // rfind with position 0 can match at the very start alone, which makes it a test for a prefix:
    // 0 means the line begins with it, npos means it does not.
    EXPECT_EQ(line.rfind("读取模型配置失败: ", 0), 0u) << c.model << ": " << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << c.model << ": " << line;
  }
  const std::string dangling = line_of(models_root() / "dangling" / "m.ckpt");
  EXPECT_EQ(dangling.rfind("读取模型配置失败: ", 0), 0u) << console;
  EXPECT_NE(dangling.find("No such file"), std::string::npos) << dangling;
}

// ---- checking and back-fill -------------------------------------------------------------

TEST_F(SavedModelsTest, CheckingAModelFillsAndLocksTheControlsUncheckingRestoresTheDefaults) {
  // The model name differs from the folder "renamed", and "nosuch" is a curve the panel does not
  // offer. The name field must take the configured name, and the unknown curve must be dropped
  // without disturbing the others.
  QuarloTrainConfig cfg = trained_cfg("trained as", {"rt", "nosuch", "gr"});
  cfg.epochs = 1000000;  // beyond the box: shown clamped
  save_model_checkpoint(models_root() / "renamed" / "m.ckpt", cfg);
  embed();
  // Checked by hand beforehand to show that the back-fill replaces the selection instead of adding
  // to it: "dt" must be gone from the label below.
  set_curve_checked("dt", true);
  set_model_checked("renamed", true);
  EXPECT_TRUE(controls_locked());
  EXPECT_EQ(panel->QLE_new_model_name->text(), "trained as");
  EXPECT_EQ(panel->QCB_model->currentText(), "SimpleRegressor");
  EXPECT_DOUBLE_EQ(panel->QDSB_lr->value(), 0.0025);
  // QSpinBox limits a value to its range, so the configured 1000000 appears as the maximum,
  // 100000.
  EXPECT_EQ(panel->QSB_epochs->value(), 100000);
  EXPECT_EQ(panel->QSB_batch->value(), 16);
  EXPECT_EQ(panel->QSB_early->value(), 3);
  EXPECT_EQ(panel->QCB_devices->currentText(), "cpu");
  // The label follows the order of the configuration, "rt" before "gr", and puts "; " after each
  // name, the last one included.
  EXPECT_EQ(panel->QL_current_checked_curves->text(), "rt; gr; ");
  EXPECT_EQ(checked_curve_items().size(), 2u);
  set_model_checked("renamed", false);
  expect_defaults();
  EXPECT_TRUE(checked_curve_items().empty());
}

TEST_F(SavedModelsTest, OnlyOneModelStaysChecked) {
  save("m0", {"gr"});
  save("m1", {"dt"});
  save("m2", {"rt", "dt"});
  embed();
  set_model_checked("m0", true);
  // Checking a second model has to clear the first box and fill the controls from the new one.
  // "m1" is left alone in between, so the two rows involved are not neighbours.
  set_model_checked("m2", true);
  EXPECT_EQ(checked_models(), Names({"m2"}));
  EXPECT_EQ(panel->QLE_new_model_name->text(), "m2");
  EXPECT_EQ(panel->QL_current_checked_curves->text(), "rt; dt; ");
}

TEST_F(SavedModelsTest, AModelThatCannotBeReadIsUncheckedWithAWarning) {
  save("gone", {"gr"});
  save("kept", {"dt"});
  embed();
  set_model_checked("kept", true);
  // The model is damaged after the table was filled, so its row is still there to be checked and
  // the failure arises at the click. Had it been damaged earlier, it would not have been listed.
  fs::remove_all(models_root() / "gone");
  fs::create_directories(models_root() / "gone");
  std::ofstream(models_root() / "gone" / "m.ckpt") << "damaged";
  // Has to exist before the click: a modal box blocks the call that opens it, and the timer in
  // this helper is what closes it again.
  MessageBoxAnswers boxes;
  set_model_checked("gone", true);
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "模型不可用");
  EXPECT_TRUE(boxes.seen()[0].text.startsWith("模型 'gone' 的配置无法读取: "))
      << boxes.seen()[0].text.toStdString();
  EXPECT_TRUE(boxes.seen()[0].text.contains("m.ckpt")) << boxes.seen()[0].text.toStdString();
  // The failed check does not bring back "kept", which was checked before; no model is checked and
  // the controls return to the defaults.
  EXPECT_TRUE(checked_models().empty());
  expect_defaults();
}

TEST_F(SavedModelsTest, RefreshChecksTheRowWhoseNameMatchesIgnoringCase) {
  struct Case {
    std::optional<std::string> select;
    Names checked;
  };
  const std::vector<Case> cases = {
      {"MODEL", {"Model"}},  // the upper of two rows that differ only in case
      {"other", {"Other"}},
      {"nothing like it", {}},    // no row: the controls keep what they show
      {std::nullopt, {"Other"}},  // no name: the checked model stays checked
  };
  save("Model", {"gr"});
  save("model", {"dt"});
  save("Other", {"rt"});
  for (const auto& c : cases) {
    embed();
    set_model_checked("Other", true);
    // A marker value. A back-fill from any of the saved models would overwrite it with 0.0025, so
    // reading the field afterwards tells whether the refresh filled the controls.
    panel->QDSB_lr->setValue(0.5);
    panel->refresh_model_table(c.select);
    EXPECT_EQ(checked_models(), c.checked) << c.select.value_or("(none)");
    // Without a matching row no box is checked, yet the controls stay as they were, including the
    // lock left by "Other".
    if (c.checked.empty()) {
      EXPECT_DOUBLE_EQ(panel->QDSB_lr->value(), 0.5);
      EXPECT_TRUE(controls_locked());
    } else {
      EXPECT_DOUBLE_EQ(panel->QDSB_lr->value(), 0.0025);
      EXPECT_EQ(panel->QLE_new_model_name->text().toStdString(), c.checked.front());
    }
  }
}

TEST_F(SavedModelsTest, TheRefreshButtonKeepsTheCheckedModelAndListsNewOnes) {
  save("first", {"gr"});
  embed();
  set_model_checked("first", true);
  // Saved after the table was filled, so the row can appear only through the refresh.
  save("second", {"dt"});
  panel->QPB_refresh_models->click();
  EXPECT_EQ(table_rows(panel->QT_models).size(), 2u);
  EXPECT_EQ(checked_models(), Names({"first"}));
  EXPECT_TRUE(controls_locked());
}

// ---- deletion ---------------------------------------------------------------------------

TEST_F(SavedModelsTest, DeletesTheCheckedModelAfterAYes) {
  save("doomed", {"gr"});
  save("kept", {"dt"});
  embed();
  set_model_checked("doomed", true);
  // The single Yes goes to the confirmation. The success message that follows gets the box's own
  // escape button.
  MessageBoxAnswers boxes({Button::Yes});
  panel->QPB_delete_model->click();
  EXPECT_EQ(
      boxes.seen(),
      (std::vector<SeenBox>{{"确认删除", "确定要删除模型 'doomed' 及其所有相关文件吗？\n\n此操作不可撤销！"},
                            {"成功", "模型 'doomed' 已删除"}}));
  EXPECT_FALSE(fs::exists(models_root() / "doomed"));
  EXPECT_TRUE(fs::exists(models_root() / "kept"));
  EXPECT_EQ(table_rows(panel->QT_models), (std::vector<Row>{{"kept", "SimpleRegressor", "dt"}}));
  expect_defaults();
}

TEST_F(SavedModelsTest, DeletionAsksFirstAndChangesNothingWithoutAYes) {
  save("m", {"gr"});
  embed();
  {
    // The inner scope ends this helper before the next one is made, so that two timers never
    // compete for the same box.
    MessageBoxAnswers boxes;
    panel->QPB_delete_model->click();
    EXPECT_EQ(boxes.seen(), (std::vector<SeenBox>{{"警告", "请先勾选要删除的模型"}}));
  }
  set_model_checked("m", true);
  MessageBoxAnswers boxes({Button::No});
  panel->QPB_delete_model->click();
  // A single box means that declining ends the deletion there, with neither a success nor an error
  // message.
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "确认删除");
  EXPECT_TRUE(fs::exists(models_root() / "m" / "m-best-epoch=01-val_recon_loss=0.1000.ckpt"));
  EXPECT_EQ(checked_models(), Names({"m"}));
  EXPECT_TRUE(controls_locked());
}

TEST_F(SavedModelsTest, AVanishedFolderIsReportedWithItsPath) {
  save("m", {"gr"});
  embed();
  set_model_checked("m", true);
  // The row outlives its folder, so the user can still confirm; the missing folder is noticed
  // after the confirmation, which is why the warning is the second box.
  fs::remove_all(models_root() / "m");
  MessageBoxAnswers boxes({Button::Yes});
  panel->QPB_delete_model->click();
  ASSERT_EQ(boxes.seen().size(), 2u);
  EXPECT_EQ(boxes.seen()[1],
            (SeenBox{"警告", QString::fromStdString("模型目录不存在: " + (models_root() / "m").u8string())}));
  EXPECT_EQ(table_rows(panel->QT_models).size(), 1u);  // not refilled
}

TEST_F(SavedModelsTest, DeletionRemovesLinksAsLinksAndNeverFollowsThem) {
  TempDir outside;
  const fs::path precious = outside / "precious";
  // A real checkpoint outside the models folder. It makes the link "linked" show up as a model of
  // its own, and it is the file that would be lost if a deletion went through a link.
  save_model_checkpoint(precious / "keep.ckpt", trained_cfg("precious", {"gr"}));
  save("inner", {"gr"});
  fs::create_directory_symlink(precious, models_root() / "inner" / "link");
  fs::create_directory_symlink(precious, models_root() / "linked");
  embed();
  ASSERT_GE(model_row("linked"), 0);
  for (const char* name : {"inner", "linked"}) {
    set_model_checked(name, true);
    MessageBoxAnswers boxes({Button::Yes});
    panel->QPB_delete_model->click();
    ASSERT_EQ(boxes.seen().size(), 2u) << name;
    EXPECT_EQ(boxes.seen()[1].title, "成功") << name;
    // symlink_status looks at the entry itself. Plain exists would follow the link and report
    // false for one whose target is gone, even with the link still in place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_root() / name))) << name;
    EXPECT_TRUE(fs::exists(precious / "keep.ckpt")) << name;
  }
}

TEST_F(SavedModelsTest, DeletionRemovesOnlyAnEntryDirectlyInTheModelsFolder) {
  save("m", {"gr"});
  embed();
  set_model_checked("m", true);
  QTableWidgetItem* name = panel->QT_models->item(model_row("m"), COL_NAME);
  // The names lead to the parent of the models folder, to a sibling of it, back to the models
  // folder itself through "m/..", and to the log folder by its configured path.
  for (const std::string& outside :
       {std::string(".."), std::string("../dl_logs"), std::string("m/.."), panel->DEFAULT_LOG_DIR}) {
    {
      // Changing the text makes the table emit itemChanged. Blocking it keeps the panel from
      // reacting to the edit, so the row stays checked and the odd name reaches the deletion.
      const QSignalBlocker quiet(panel->QT_models);
      name->setText(QString::fromStdString(outside));
    }
    MessageBoxAnswers boxes({Button::Yes});
    panel->QPB_delete_model->click();
    ASSERT_EQ(boxes.seen().size(), 2u) << outside;
    EXPECT_EQ(boxes.seen()[1].title, "错误") << outside;
    EXPECT_TRUE(boxes.seen()[1].text.startsWith("删除模型失败: ")) << boxes.seen()[1].text.toStdString();
  }
  EXPECT_TRUE(fs::is_directory(fs::u8path(panel->DEFAULT_LOG_DIR)));
  EXPECT_TRUE(fs::exists(models_root() / "m" / "m-best-epoch=01-val_recon_loss=0.1000.ckpt"));
}

// Makes one file below `folder` impossible to remove, also for a process with full rights;
// false when the file system cannot do that. Undone by `allow_removal`.
bool forbid_removal(const fs::path& folder) {
  // Without full rights a folder that its owner may not write is enough.
  if (::geteuid() != 0) {
    // Removing an entry needs write permission on the folder that holds it, not on the file. Read
    // and execute remain, so the folder can still be listed and the file inside can still be
    // found.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return true;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first, so that setting the immutable bit keeps the others. Either
  // call can fail, on a file system without such flags or without the needed privilege, and the
  // result is then false.
  bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (immutable) {
    flags |= FS_IMMUTABLE_FL;
    immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return immutable;
}

// The flag has to be cleared before the mode is restored, because Linux refuses to change the
// permissions of an immutable folder. For a folder locked by permissions alone the flag step
// changes nothing.
void allow_removal(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(SavedModelsTest, ARemovalThatFailsPartWayIsReportedAsAFailure) {
  save("stuck", {"gr"});
  // The order in which a recursive removal visits entries is not specified, so the test does not
  // check whether this file is gone, just that the locked one stays.
  std::ofstream(models_root() / "stuck" / "a_removable.txt") << "goes";
  const fs::path locked_folder = models_root() / "stuck" / "z_locked";
  fs::create_directories(locked_folder);
  std::ofstream(locked_folder / "stays.txt") << "stays";
  embed();
  set_model_checked("stuck", true);
  if (!forbid_removal(locked_folder)) GTEST_SKIP() << "this file system cannot keep a file from its owner";
  MessageBoxAnswers boxes({Button::Yes});
  panel->QPB_delete_model->click();
  // Undone before the first assertion: a failing ASSERT leaves the test at once, and a folder
  // still locked could not be cleaned up.
  allow_removal(locked_folder);
  ASSERT_EQ(boxes.seen().size(), 2u);
  EXPECT_EQ(boxes.seen()[1].title, "错误");
  EXPECT_TRUE(boxes.seen()[1].text.startsWith("删除模型失败: ")) << boxes.seen()[1].text.toStdString();
  EXPECT_TRUE(fs::exists(locked_folder / "stays.txt"));
}

}  // namespace
}  // namespace quarlo::testing
