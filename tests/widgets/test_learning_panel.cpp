// The panel's frame, layout and controls, the target curve list and the guards of the run
// buttons.

#include "tests/widgets/test_learning_panel_fixture.h"

#include "quarlo_ui/errors.h"
#include "quarlo_ui/project_picker.h"
#include "quarlo_ui/services/services.h"
#include "quarlo_ui/tools/dl/learning_base.h"
#include "tests/services/modal_driver.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// Both style strings are compared with the label's style sheet as plain text, so a changed space
// or colour in the panel fails the tests even if it looks the same.
const char* const kIdleStyle = "color: gray; padding: 5px; background: #f0f0f0; border: 1px solid #ccc;";
const char* const kActiveStyle = "color: black; padding: 5px; background: #e0ffe0; border: 1px solid #0a0;";

// What a layout holds, top to bottom: group titles and the kinds of the other items.
QStringList layout_contents(QLayout* layout) {
  QStringList contents;
  for (int i = 0; i < layout->count(); ++i) {
    // widget() is null for spacers and nested layouts. The casts then all give null and the item
    // adds nothing, just as a widget of a kind not named below does, so neither shows up in a
    // comparison.
    QWidget* widget = layout->itemAt(i)->widget();
    if (auto* group = qobject_cast<QGroupBox*>(widget))
      contents << group->title();
    else if (qobject_cast<QProgressBar*>(widget))
      contents << "progress";
    else if (auto* label = qobject_cast<QLabel*>(widget))
      contents << label->text();
    else if (qobject_cast<QPlainTextEdit*>(widget))
      contents << "log";
    else if (qobject_cast<QStatusBar*>(widget))
      contents << "status bar";
    else if (qobject_cast<QDialogButtonBox*>(widget))
      contents << "close";
  }
  return contents;
}

// Reads the entries in display order, so comparing the result checks the order as well as the
// content.
QStringList combo_items(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// The factory returns null, so such a class can be registered and listed by name, but it yields no
// model manager.
ModelClassPtr define_test_class(const std::string& module, const std::string& name, PluginClassPtr base) {
  return PluginManager::define<ModelClass>(
      module, name, std::move(base), std::vector<ModelParameter>{},
      [](const nlohmann::ordered_json&) -> std::shared_ptr<DLModelManager> { return nullptr; });
}

// ---- frame and layout -------------------------------------------------------------------

TEST_F(LearningPanelTest, LaysItselfOutIntoTheGivenLayoutOrItsOwn) {
  // One way of building the panel; `tail` holds what must follow the items that the four ways have
  // in common.
  struct Case {
    bool give_layout;
    bool give_status_bar;
    QStringList tail;
  };
  const std::vector<Case> cases = {
      {true, true, {}},
      {true, false, {"status bar"}},
      {false, true, {"close"}},
      {false, false, {"status bar", "close"}},
  };
  for (const auto& c : cases) {
    // Locals are destroyed in reverse order, so the panel goes first, while the layout and status
    // bar it was given still exist.
    QWidget owner;
    auto* given_layout = new QVBoxLayout(&owner);
    QStatusBar given_status_bar;
    LearningPanel built(nullptr, c.give_layout ? given_layout : nullptr,
                        c.give_status_bar ? &given_status_bar : nullptr);
    // Without a given layout the panel has to install one on itself, and the contents are then
    // read from there.
    QLayout* used = c.give_layout ? given_layout : built.layout();
    ASSERT_NE(used, nullptr);
    const QStringList expected =
        QStringList{"模型选择区", "模型与超参数", "训练/推理", "progress", "状态: 就绪", "log"} + c.tail;
    EXPECT_EQ(layout_contents(used), expected) << c.give_layout << c.give_status_bar;
    // A panel that fills a given layout has none of its own, since its widgets then belong to the
    // host's layout.
    EXPECT_EQ(built.layout() == nullptr, c.give_layout);
    EXPECT_EQ(built.statusBar == &given_status_bar, c.give_status_bar);
    EXPECT_EQ(built.statusBar->currentMessage(), "就绪");
    EXPECT_EQ(built.windowTitle(), "深度学习");
    EXPECT_EQ(built.size(), QSize(420, 640));
    // A Close button has the reject role, so one click must end in exactly one rejected() signal
    // from the dialog. The check after this block makes sure that the box is present just when no
    // layout was given, so a missing box can't slip by unnoticed.
    if (built.button_box) {
      QSignalSpy rejected(&built, &QDialog::rejected);
      built.button_box->button(QDialogButtonBox::Close)->click();
      EXPECT_EQ(rejected.count(), 1);
    }
    EXPECT_EQ(built.button_box != nullptr, !c.give_layout);
  }
}

TEST_F(LearningPanelTest, MakesItsStorageFoldersAndShowsTheModelFolder) {
  // SetUp has already made the models folder, so the whole storage folder is removed here. The two
  // folders found below can then only come from building the panel.
  fs::remove_all(fs::u8path(CATCH_PATH()));
  embed();
  const fs::path catch_path = fs::u8path(CATCH_PATH());
  EXPECT_EQ(panel->DEFAULT_MODEL_DIR, (catch_path / "dl_models").u8string());
  EXPECT_EQ(panel->DEFAULT_LOG_DIR, (catch_path / "dl_logs").u8string());
  EXPECT_TRUE(fs::is_directory(catch_path / "dl_models"));
  EXPECT_TRUE(fs::is_directory(catch_path / "dl_logs"));
  EXPECT_EQ(panel->QL_Catch_Path->text().toStdString(), "缓存路径: " + panel->DEFAULT_MODEL_DIR);
}

TEST_F(LearningPanelTest, AModelsFolderThatIsAFileGivesAnEmptyTableAndSaysSo) {
  // The folder has to go before a file can take its name. The temporary stream closes at the end
  // of its statement, so the text is on disk before the panel looks.
  fs::remove_all(models_root());
  std::ofstream(models_root()) << "not a folder";
  ::testing::internal::CaptureStderr();
  // Building the panel is the only step inside the capture, so the message found must come from
  // it.
  embed();
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(panel->QT_models->rowCount(), 0);
  EXPECT_EQ(panel->DEFAULT_MODEL_DIR, models_root().u8string());
  const std::string expected = "读取模型目录失败: " + models_root().u8string();
  EXPECT_NE(console.find(expected), std::string::npos) << console;
  // Only the start is compared; whatever follows the path in the message is left open.
  EXPECT_TRUE(status->currentMessage().startsWith(QString::fromStdString(expected)))
      << status->currentMessage().toStdString();
  // The panel must report the obstacle without replacing it by a folder.
  EXPECT_TRUE(fs::is_regular_file(models_root()));
}

TEST_F(LearningPanelTest, FillsTheTargetCurvesFromTheProjectAndShowsTheDefaults) {
  embed();
  // The expected names come from the data service, so the list must show the same names in the
  // same order, with none checked.
  const auto service = get_data_service();
  QStringList curves;
  for (const auto& name : service->list_curves()) curves << QString::fromStdString(name);
  QStringList listed;
  for (int row = 0; row < panel->QLW_target_curves->count(); ++row) {
    const QListWidgetItem* item = panel->QLW_target_curves->item(row);
    listed << item->text();
    EXPECT_EQ(item->checkState(), Qt::Unchecked);
    EXPECT_TRUE(item->flags() & Qt::ItemIsUserCheckable);
  }
  EXPECT_EQ(listed, curves);
  expect_defaults();
  EXPECT_EQ(combo_items(panel->QCB_devices), QStringList({"auto", "cpu", "gpu"}));
  EXPECT_EQ(panel->QPB_progress->value(), 0);
}

TEST_F(LearningPanelTest, OffersTheRegisteredModelTypesInCodePointOrder) {
  // Registered after the built-in classes and named in lower case: last in registry order,
  // and after every upper-case name in the list.
  const ModelClassPtr extra =
      define_model_class<SimpleRegressor>("tests.widgets.extra", "alpha", {{"cfg_dict", {}}});
  embed();
  // The panel has read its types by now. Unregistering straight away keeps the extra class out of
  // later tests, and out of the loop below, which would otherwise add "alpha" a second time.
  DLModelManager::root_class()->UnregisterPlugin(extra->key());
  QStringList expected;
  for (const auto& [key, cls] : DLModelManager::AllPlugins())
    expected << QString::fromStdString(cls->class_name());
  expected << "alpha";
  // QString's operator< compares code units without regard to locale, so "alpha" (a is 97) sorts
  // behind "SimpleRegressor" (S is 83).
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(combo_items(panel->QCB_model), expected);
  EXPECT_EQ(expected.back(), "alpha");
  // The preselected type is the first one in the registry, which need not be the first in the
  // sorted list.
  EXPECT_EQ(panel->QCB_model->currentText().toStdString(),
            DLModelManager::AllPlugins().begin()->second->class_name());
}

TEST(ModelTypesTest, NamesClassesByTheLastPartOfTheirKeyLaterOnesWinning) {
  // A root of its own keeps the registered model classes out of the result and starts with no
  // plugins, which is the case that gives the placeholder text and an empty map.
  const PluginClassPtr root = PluginManager::define<PluginClass>("tests.widgets", "Root", nullptr);
  EXPECT_EQ(model_types_of(root->AllPlugins()).names, Names({"无可用模型插件"}));
  EXPECT_TRUE(model_types_of(root->AllPlugins()).by_name.empty());
  define_test_class("pkg.mod.deep", "beta", root);
  const ModelClassPtr first_net = define_test_class("first", "Net", root);
  const ModelClassPtr second_net = define_test_class("second.place", "Net", root);
  define_test_class("zoo", "Alpha", root);
  const ModelTypes types = model_types_of(root->AllPlugins());
  // "Net" is defined in two modules but appears once, and the lookup gives the later class. Upper
  // case sorts before lower case, so "beta" comes last although it was defined first.
  EXPECT_EQ(types.names, Names({"Alpha", "Net", "beta"}));
  EXPECT_EQ(types.by_name.at("Net"), second_net);
  EXPECT_NE(types.by_name.at("Net"), first_net);
}

TEST_F(LearningPanelTest, EndsTheApplicationWhenNoProjectIsChosen) {
  // With no current project the panel has to ask for one while it is being built.
  db_state().GLOBAL_PYBO_PROJECT.reset();
  ModalDriver driver;
  // The cancel is queued before the constructor starts, because the constructor can't return until
  // the dialog is closed.
  driver.click_cancel();
  QWidget owner;
  auto* given_layout = new QVBoxLayout(&owner);
  EXPECT_THROW(LearningPanel(nullptr, given_layout), ExitApplication);
  EXPECT_TRUE(driver.finished());
}

// A check that returns false and one that throws must lead to the same single notice, while a null
// check leads to none.
TEST_F(LearningPanelTest, SaysSoWhenTheTrainingFrameworkIsMissing) {
  struct Case {
    std::function<bool()> check;
    std::vector<SeenBox> boxes;
  };
  const SeenBox notice{"提示", "未检测到 pytorch_lightning，训练示例可能不可用。"};
  const std::vector<Case> cases = {
      {nullptr, {}},
      {[] { return false; }, {notice}},
      {[]() -> bool { throw std::runtime_error("probe failed"); }, {notice}},
  };
  for (const auto& c : cases) {
    // The check runs during construction, so it is set before embed() and cleared right after,
    // which keeps it away from later tests. The box answerer must exist by then too, or the notice
    // would block for good.
    set_training_framework_check(c.check);
    MessageBoxAnswers boxes;
    embed();
    set_training_framework_check(nullptr);
    EXPECT_EQ(boxes.seen(), c.boxes);
    // The three curves show that construction went on to the end after the notice.
    EXPECT_EQ(panel->QLW_target_curves->count(), 3);
  }
}

// ---- controls ---------------------------------------------------------------------------

TEST_F(LearningPanelTest, SpinBoxesKeepTheirRanges) {
  embed();
  // Each box gets a value just outside either end and must settle on the nearest limit; a batch
  // size of 5000, for example, becomes 4096.
  struct Case {
    QSpinBox* box;
    int below;
    int minimum;
    int above;
    int maximum;
  };
  for (const Case& c :
       {Case{panel->QSB_epochs, 0, 1, 100001, 100000}, Case{panel->QSB_batch, 0, 1, 5000, 4096},
        Case{panel->QSB_early, -1, 0, 1001, 1000}}) {
    c.box->setValue(c.below);
    EXPECT_EQ(c.box->value(), c.minimum);
    c.box->setValue(c.above);
    EXPECT_EQ(c.box->value(), c.maximum);
  }
  // 0.0000001 is finer than the six decimals and below the minimum, so the box ends at 0.000001,
  // and 2.0 comes down to 1.0.
  panel->QDSB_lr->setValue(0.0000001);
  EXPECT_DOUBLE_EQ(panel->QDSB_lr->value(), 0.000001);
  panel->QDSB_lr->setValue(2.0);
  EXPECT_DOUBLE_EQ(panel->QDSB_lr->value(), 1.0);
  EXPECT_EQ(panel->QDSB_lr->decimals(), 6);
  EXPECT_DOUBLE_EQ(panel->QDSB_lr->singleStep(), 0.0001);
  EXPECT_EQ(panel->QT_models->selectionMode(), QAbstractItemView::NoSelection);
  EXPECT_EQ(panel->QT_models->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(panel->QLW_target_curves->maximumHeight(), 100);
}

TEST_F(LearningPanelTest, ShowsProgressCutAndClamped) {
  embed();
  // 42.9 shows 42, so the fraction is cut and not rounded. QProgressBar ignores a value outside
  // its range, so passing 150 straight on would leave the bar where it was. NaN follows 100 so
  // that its 0 must be a real change.
  const std::vector<std::pair<double, int>> cases = {
      {-5, 0}, {150, 100}, {42.9, 42}, {100, 100}, {std::nan(""), 0}};
  for (const auto& [value, shown] : cases) {
    panel->set_progress(value);
    EXPECT_EQ(panel->QPB_progress->value(), shown) << value;
  }
}

TEST_F(LearningPanelTest, AppendsLogLinesAndKeepsTheLastInView) {
  embed();
  host->resize(400, 900);
  // The host is shown so that the log gets a real size, without which the scroll range would mean
  // little.
  host->show();
  for (int i = 0; i < 200; ++i) panel->append_log(QString("line %1").arg(i));
  EXPECT_EQ(panel->QTE_log->blockCount(), 200);
  EXPECT_EQ(panel->QTE_log->document()->lastBlock().text(), "line 199");
  // A range above zero proves that the lines overflow the view; with a range of 0 the next
  // comparison would hold without any scrolling.
  EXPECT_GT(panel->QTE_log->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(panel->QTE_log->verticalScrollBar()->value(), panel->QTE_log->verticalScrollBar()->maximum());
}

// ---- target curves ----------------------------------------------------------------------

TEST_F(LearningPanelTest, TheLabelShowsTheCheckedCurvesInCheckOrder) {
  struct Step {
    QString curve;
    bool checked;
  };
  struct Case {
    std::vector<Step> steps;
    QString label;
  };
  // The third case unchecks "gr" and checks it again: "gr; dt; rt; " becomes "dt; rt; " and then
  // "dt; rt; gr; ", so a curve checked again goes to the end and doesn't get its old place back.
  const std::vector<Case> cases = {
      {{{"gr", true}, {"dt", true}}, "gr; dt; "},
      {{{"dt", true}, {"gr", true}}, "dt; gr; "},
      {{{"gr", true}, {"dt", true}, {"rt", true}, {"gr", false}, {"gr", true}}, "dt; rt; gr; "},
      {{{"rt", true}, {"rt", false}}, "未勾选目标曲线"},
  };
  for (const auto& c : cases) {
    embed();
    for (const auto& step : c.steps) set_curve_checked(step.curve, step.checked);
    EXPECT_EQ(panel->QL_current_checked_curves->text(), c.label);
    // A list of curves ends with "; " and the idle text doesn't, so the ending tells which style
    // belongs to the case.
    EXPECT_EQ(panel->QL_current_checked_curves->styleSheet(),
              c.label.endsWith("; ") ? kActiveStyle : kIdleStyle);
  }
}

TEST_F(LearningPanelTest, SelectAllKeepsTheCheckedCurvesFirstAndUnselectAllEmptiesTheList) {
  embed();
  // The middle row is checked first, so the expected order is rows 1, 0, 2. Plain row order would
  // give 0, 1, 2 and fail.
  set_curve_checked(panel->QLW_target_curves->item(1)->text(), true);
  QString expected = panel->QLW_target_curves->item(1)->text() + "; ";
  for (int row : {0, 2}) expected += panel->QLW_target_curves->item(row)->text() + "; ";
  panel->QPB_select_all_curves->click();
  EXPECT_EQ(panel->QL_current_checked_curves->text(), expected);
  panel->QPB_unselect_all_curves->click();
  EXPECT_EQ(panel->QL_current_checked_curves->text(), "未勾选目标曲线");
  EXPECT_EQ(panel->QL_current_checked_curves->styleSheet(), kIdleStyle);
  // Reads the check marks themselves, as the label alone could be reset while items stay checked.
  EXPECT_TRUE(checked_curve_items().empty());
}

TEST_F(LearningPanelTest, NamesAddedAgainAreCopiesOfTheirOwn) {
  embed();
  // The options are added to those already listed, so the "gr" from the project gets a twin.
  panel->set_curve_options({"gr"});
  const auto copies = panel->QLW_target_curves->findItems("gr", Qt::MatchExactly);
  ASSERT_EQ(copies.size(), 2);
  copies.back()->setCheckState(Qt::Checked);
  copies.front()->setCheckState(Qt::Checked);
  EXPECT_EQ(panel->QL_current_checked_curves->text(), "gr; gr; ");
  // Unchecking one copy must take just one "gr" out of the label and leave the other copy checked.
  copies.back()->setCheckState(Qt::Unchecked);
  EXPECT_EQ(panel->QL_current_checked_curves->text(), "gr; ");
  EXPECT_EQ(copies.front()->checkState(), Qt::Checked);
}

// ---- guards of the run buttons ----------------------------------------------------------

TEST_F(LearningPanelTest, RunButtonsRefuseWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void(LearningPanelTest&)> prepare;
    // A pointer to member, because embed() replaces the panel for each case and a plain button
    // pointer taken here would not belong to the new one.
    QPushButton* LearningPanel::*button;
    SeenBox box;
    QString status;
  };
  // The two training cases each meet one requirement and lack the other, so the box shows which
  // guard stopped the run. Only the missing target curve changes the status text.
  const std::vector<Case> cases = {
      {"no target curve",
       [](LearningPanelTest& t) {
         t.panel->set_train_val_names({"w1", "w2"});
       },
       &LearningPanel::QPB_start_train,
       {"缺少目标曲线", "请先在‘目标曲线’中勾选至少一条曲线后再开始训练。"},
       "缺少目标曲线，训练未开始"},
      {"no wells",
       [](LearningPanelTest& t) { t.set_curve_checked("gr", true); },
       &LearningPanel::QPB_start_train,
       {"缺少用于训练/验证的井", "请先在“井选择”中选择至少一个井后再开始训练。"},
       "就绪"},
      {"no current well",
       [](LearningPanelTest&) {},
       &LearningPanel::QPB_apply_current,
       {"缺少当前井", "请先在“井选择”中选择当前井后再开始训练。"},
       "就绪"},
  };
  for (const auto& c : cases) {
    embed();
    int workers = 0;
    panel->set_worker_factory(
        [&](const std::string&, const nlohmann::ordered_json&) -> LightningTrainWorker* {
          // Counting before the throw means that a run which gets past its guard is noticed even
          // though it never receives a worker.
          ++workers;
          throw std::runtime_error("no worker in this test");
        });
    c.prepare(*this);
    // The answerer has to be running before the click, since click() doesn't return until the
    // message box is closed.
    MessageBoxAnswers boxes;
    (panel.get()->*c.button)->click();
    EXPECT_EQ(boxes.seen(), std::vector<SeenBox>{c.box}) << c.name;
    EXPECT_EQ(status->currentMessage(), c.status) << c.name;
    EXPECT_EQ(workers, 0) << c.name;
    EXPECT_FALSE(panel->run_active()) << c.name;
  }
}

// Embeds a panel ready to train "gr" on two wells, whose runs get no worker; `workers` counts
// the workers asked for.
void ready_without_workers(LearningPanelTest& test, int& workers) {
  // embed() comes first because it builds a new panel, and anything set earlier would be lost with
  // the old one. The factory holds `workers` by reference, so the caller's counter must outlive
  // the clicks.
  test.embed();
  test.panel->set_worker_factory(
      [&workers](const std::string&, const nlohmann::ordered_json&) -> LightningTrainWorker* {
        ++workers;
        throw std::runtime_error("no worker in this test");
      });
  test.set_curve_checked("gr", true);
  test.panel->set_train_val_names({"w1", "w2"});
}

TEST_F(LearningPanelTest, ARunIsRefusedForANameThatIsNoFolderName) {
  int workers = 0;
  ready_without_workers(*this, workers);
  // Applying to the current well needs one to be set; otherwise that button would stop at its own
  // guard before the name is looked at.
  panel->set_current_well_name("w1");
  for (QPushButton* button : {panel->QPB_start_train, panel->QPB_apply_current, panel->QPB_apply_all}) {
    // The outer spaces must be trimmed before the check, as the box quotes '../outside' without
    // them.
    panel->QLE_new_model_name->setText(" ../outside ");
    MessageBoxAnswers boxes;
    button->click();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "模型名称无效");
    EXPECT_TRUE(boxes.seen()[0].text.contains("'../outside'")) << boxes.seen()[0].text.toStdString();
  }
  EXPECT_EQ(workers, 0);
  // Joined to the models folder, "../outside" would land beside it, so this is where a wrongly
  // accepted name would leave its folder.
  EXPECT_FALSE(fs::exists(models_root().parent_path() / "outside"));
}

TEST_F(LearningPanelTest, TheStartButtonRefusesNamesTooLongOrReservedOnWindows) {
  int workers = 0;
  ready_without_workers(*this, workers);
  // Length is counted in UTF-8 bytes: the second name has only 90 characters, but at three bytes
  // each they make 270. "Con.txt" shows that a device name is refused in any case and with an
  // extension.
  const std::vector<std::pair<QString, QString>> cases = {
      {QString(300, 'm'), "名称过长：占 300 字节（UTF-8）"},
      {QString(90, QChar(0x6A21)), "名称过长：占 270 字节（UTF-8）"},
      {"Con.txt", "'Con' 是 Windows 保留的设备名"},
      {"v1.", "以点结尾"},
  };
  for (const auto& [name, problem] : cases) {
    panel->QLE_new_model_name->setText(name);
    MessageBoxAnswers boxes;
    panel->QPB_start_train->click();
    ASSERT_EQ(boxes.seen().size(), 1u) << name.toStdString();
    EXPECT_EQ(boxes.seen()[0].title, "模型名称无效");
    EXPECT_TRUE(boxes.seen()[0].text.contains("'" + name + "'")) << boxes.seen()[0].text.toStdString();
    EXPECT_TRUE(boxes.seen()[0].text.contains(problem)) << boxes.seen()[0].text.toStdString();
  }
  EXPECT_EQ(workers, 0);
  // SetUp left this folder empty, so it also proves that no refused name got a folder.
  EXPECT_TRUE(fs::is_empty(models_root()));
}

}  // namespace
}  // namespace quarlo::testing
