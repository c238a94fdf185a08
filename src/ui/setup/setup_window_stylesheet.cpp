// The setup window's stylesheet: tooltips, then the window's own rules with
// palette tokens, then the shared control sheets, which win ties.
#include "ui/foundations/theme.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

// Order matters: a later rule wins over an earlier one of equal specificity.
const char* const WINDOW_TEMPLATE = R"qss(
QWidget {background: @transparent@;border: none;color: @text_base@;font-family: 'Segoe UI', system-ui, sans-serif;}
QLabel {background: @transparent@;color: @text_base@;}
QWidget#MainWrapper, QFrame#AssistantDialogSurface {background-color: @surface_app@;border: 1px solid @border_app@;border-radius: @window_radius@;}
QWidget#Sidebar {background: @transparent@;border: none;}
QWidget#ContentFloor {background-color: @surface_page@;border: 1px solid @border_app@;border-top-left-radius: 16px;border-top-right-radius: 12px;border-bottom-right-radius: 12px;border-bottom-left-radius: 12px;}
QWidget#ContentArea, QWidget#MenuPage, QWidget#SettingsPage, QWidget#ModelPage, QWidget#AssistantPage, QWidget#AudioFilePage, QWidget#PromptPage, QStackedWidget#ContentStack {background: @transparent@;}
QLabel#AppTitle {font-size: 15px;font-weight: 700;color: @text_primary_alt@;}
QLabel#UpdateStatusPill {background-color: @surface_active_soft@;border-radius: 10px;color: @accent@;padding: 2px 10px;font-size: 12px;font-weight: 700;}
QPushButton#SettingsActionButton {background-color: @transparent@;border: none;border-radius: @control_radius@;color: @text_primary_alt@;font-size: 13px;font-weight: 600;padding: 6px 10px;}
QPushButton#SettingsActionButton:hover {background-color: @button_light_hover@;}
QPushButton#SettingsDangerButton, QPushButton#SettingsDangerOutlineButton[armed="true"] {background-color: @danger@;border: 1px solid @danger@;border-radius: @control_radius@;color: @text_on_accent@;font-size: 13px;font-weight: 700;padding: 6px 14px;}
QPushButton#SettingsDangerButton:hover, QPushButton#SettingsDangerButton[armed="true"], QPushButton#SettingsDangerOutlineButton[armed="true"]:hover {background-color: @danger_strong@;border-color: @danger_strong@;}
QPushButton#SettingsDangerButton:disabled {background-color: @surface_soft@;border-color: @border_soft@;color: @text_disabled@;}
QPushButton#SettingsDangerOutlineButton {background-color: @transparent@;border: 1px solid @danger@;border-radius: @control_radius@;color: @danger@;font-size: 13px;font-weight: 700;padding: 6px 14px;}
QPushButton#SettingsDangerOutlineButton:hover {background-color: @button_light_hover@;}
QLabel#UpdateRequiredLabel {color: @danger@;font-size: 11px;font-weight: 700;}
QLabel#UpdateUnavailableLabel {color: @text_muted@;font-size: 11px;}
QPushButton#NavButton {background: @transparent@;border-radius: @control_radius@;color: @text_primary_alt@;font-size: 15px;font-weight: 600;padding: 8px 16px 8px 12px;text-align: left;}
QPushButton#NavButton:hover {background-color: @surface_nav_hover@;color: @text_primary_alt@;}
QPushButton#NavButton[active="true"] {background-color: @surface_active_soft@;color: @accent@;}
QPushButton#NavButton:disabled {background: @transparent@;color: @text_disabled@;}
QPushButton#WindowCtrlButton {background-color: @surface_soft@;border: 1px solid @border_soft@;border-radius: @control_radius@;padding: 0px;}
QPushButton#WindowCtrlButton:hover {background-color: @button_light_hover@;}
QPushButton#WindowCtrlButton:pressed {background-color: @button_light_pressed@;}
QWidget#PageCard {background-color: @transparent@;border: none;}
QLabel#PageTitle {font-size: 18px;font-weight: 700;color: @text_primary@;}
QLabel#PageSubtitle {font-size: 13px;color: @text_muted_alt@;}
QLabel#SectionEyebrow {font-size: 10px;font-weight: 700;color: @text_muted_soft@;padding-top: 2px;}
QLabel#MenuItemTitle {font-size: 14px;font-weight: 600;color: @text_secondary@;}
QLabel#MenuItemSubtitle, QLabel#ModelCacheFolderPath {font-size: 12px;color: @text_menu_subtitle@;}
QLabel#MenuItemTitle:disabled, QLabel#MenuItemSubtitle:disabled, QLabel#ModelCacheFolderPath:disabled {color: @text_muted_soft@;}
QWidget#PromptRewriteInputPanel, QWidget#GlossaryToolbar, QWidget#HistoryEditorPanel, QWidget#MenuTimeSavedPanel {background-color: @surface_page_alt@;border: 1px solid @border_page_alt@;border-radius: @control_radius@;}
QWidget#GlossaryEditorPanel {background-color: @accent_tint@;border: 1px solid @accent_border_soft@;border-radius: @control_radius@;}
QLabel#GlossaryEditorTitle {color: @text_primary@;font-size: 12px;font-weight: 700;}
QLabel#GlossaryEditorError {color: @text_error@;font-size: 11px;font-weight: 700;}
QLineEdit#GlossaryNameInput {padding: 0px 11px;border-radius: @control_radius@;background-color: @surface_page@;border: 1px solid @border_page@;color: @text_combo@;font-size: 13px;selection-background-color: @selection_soft@;selection-color: @text_selection@;}
QPushButton#GlossaryEditorButton {background-color: @surface_page@;color: @text_button_secondary@;border: 1px solid @border_page@;border-radius: @control_radius@;font-weight: 700;}
QPushButton#GlossaryEditorButton {padding: 0px 10px;font-size: 12px;}
QPushButton#GlossaryEditorButton:hover {background-color: @button_light_hover@;border-color: @accent_border_soft@;}
QPushButton#GlossaryEditorButton:pressed {background-color: @button_light_pressed@;}
QPushButton#GlossaryEditorConfirm {background-color: @accent@;color: @text_on_accent@;border-radius: @control_radius@;padding: 0px 12px;font-size: 12px;font-weight: 700;}
QPushButton#GlossaryEditorConfirm:hover {background-color: @accent_hover@;}
QPushButton#GlossaryEditorConfirm[danger="true"] {background-color: @danger@;color: @text_on_accent@;}
QLabel#AudioFileFormatLabel {color: @text_primary@;font-size: 12px;font-weight: 800;}
QLineEdit#PromptRewriteInput {padding: 12px 12px;border-radius: @control_radius@;background-color: @surface_page@;border: 1px solid @border_page@;color: @text_combo@;font-size: 14px;selection-background-color: @selection_soft@;selection-color: @text_selection@;}
QLabel#HotkeyChip {background-color: @surface_page@;border: 1px solid @border_page@;border-radius: @control_radius@;color: @text_secondary@;font-size: 11px;font-weight: 800;}
QFrame#TranscriptionModeOption, QFrame#LocalComputeChoice, QFrame#ModelCatalogButton {background-color: @surface_page@;border: 1px solid @border_page_alt@;border-radius: @control_radius@;}
QFrame#TranscriptionModeOption:hover {border-color: @accent_border_soft@;}
QFrame#TranscriptionModeOption[viewed="true"] {border-color: @border_active_soft@;}
QFrame#LocalComputePanel {background-color: @transparent@;border: none;}
QWidget#LocalModelPanel {background-color: @transparent@;border: none;}
QWidget#TranscriptionModelList {background-color: @transparent@;border: none;outline: none;padding: 0px;selection-background-color: @transparent@;}
QLabel#TranscriptionModelListEmpty, QLabel#MenuUsageMetricLabel {color: @text_muted_alt@;font-size: 11px;font-weight: 600;}
QLabel#TranscriptionModelSectionTitle {color: @text_label@;font-size: 9px;font-weight: 800;}
QWidget#ModelTableRow {background-color: @transparent@;border: none;}
QWidget#ModelRowInfo, QWidget#ModelRowTitleLine, QWidget#ModelMetricsGroup, QWidget#ModelActionsGroup, QWidget#ModelSpecCell {background-color: @transparent@;border: none;}
QWidget#ModelTableDivider {background-color: @border_page_alt@;border: none;}
QLabel#ModelTableTitle {color: @text_primary@;font-size: 13px;font-weight: 800;}
QLabel#ModelTableError {color: @text_error@;font-size: 11px;font-weight: 600;}
QLabel#ModelTableNote {color: @text_secondary@;font-size: 11px;}
QLabel#ModelTableMeta, QLabel#ModelCatalogButtonModel, QLabel#HistoryEmptySubtitle {color: @text_muted_alt@;font-size: 12px;font-weight: 600;}
QLabel#ModelSpecLabel {color: @text_secondary@;font-size: 11px;font-weight: 600;}
QPushButton#ModelSelectionButton {background-color: @transparent@;border: none;padding: 0px;}
QPushButton#ModelIconActionButton {background-color: @surface_page_alt@;border: 1px solid @border_page_alt@;border-radius: @control_radius@;padding: 0px;}
QPushButton#ModelIconActionButton:hover {background-color: @button_light_hover@;border-color: @accent_border_soft@;}
QPushButton#ModelIconActionButton:pressed {background-color: @button_light_pressed@;}
QPushButton#ModelIconActionButton:disabled {background-color: @surface_soft@;border-color: @border_soft@;}
QWidget[settingsRow="true"] {background-color: @transparent@;border: none;border-bottom: 1px solid @border_page_alt@;}
QFrame#LocalComputeChoice[selected="true"] {background-color: @surface_page@;border-color: @border_page_alt@;}
QSlider#LocalCpuThreadsSlider::groove:horizontal {height: 4px;border: none;border-radius: 2px;background-color: @border_page_alt@;}
QSlider#LocalCpuThreadsSlider::sub-page:horizontal {border: none;border-radius: 2px;background-color: @accent@;}
QSlider#LocalCpuThreadsSlider::handle:horizontal {width: 16px;height: 16px;margin: -7px 0px;border: 1px solid @transparent@;border-radius: @control_radius@;background-color: @transparent@;}
QSlider#LocalCpuThreadsSlider:disabled {background-color: @transparent@;}
QLabel#LocalCpuThreadsValue, QLabel#ModelCloudCreditValue {color: @text_secondary@;font-size: 12px;font-weight: 700;}
QLabel#ModelCloudStatus {color: @text_disabled@;font-size: 12px;font-weight: 700;}
QLabel#LocalComputeStatus {color: @text_secondary@;font-size: 12px;font-weight: 700;}
QFrame#ModelCatalogButton:hover {background-color: @button_light_hover@;border-color: @accent_border_soft@;}
QFrame#ModelCatalogButton[selected="true"] {background-color: @surface_active_soft@;border-color: @border_active_soft@;}
QLabel#ModelSourceHeading {color: @text_primary@;font-size: 15px;font-weight: 800;}
QLabel#ModelCloudStatus[available="true"] {color: @text_secondary@;}
QLabel#ModelComputeInUse {color: @text_secondary@;font-size: 12px;font-weight: 700;}
QLabel#LocalComputeReason {color: @text_secondary@;font-size: 12px;}
QProgressBar#ModelCloudQuotaBar {background-color: @surface_muted@;border: none;border-radius: 4px;}
QProgressBar#ModelCloudQuotaBar::chunk {background-color: @accent@;border-radius: 4px;}
QLabel#ModelCloudResetLabel, QLabel#ModelCloudResetValue {color: @text_muted_alt@;font-size: 11px;}
QLabel#ModelCloudServiceNote {color: @text_secondary@;font-size: 13px;}
QWidget#ModelOffer {background-color: @accent_tint@;border: 1px solid @accent_border_soft@;border-radius: @control_radius@;}
QLabel#ModelOfferNote {color: @text_primary@;font-size: 13px;background: transparent;border: none;}
QLineEdit#ModelByokKeyInput, QLineEdit#McpSetupInput, QLineEdit#SessionCommandInput {background-color: @surface_page@;border: 1px solid @border_page_alt@;border-radius: @control_radius@;color: @text_primary@;padding: 4px 10px;font-size: 13px;}
QLineEdit#ModelByokKeyInput:focus, QLineEdit#McpSetupInput:focus, QLineEdit#SessionCommandInput:focus {border-color: @accent@;}
QLabel#SessionNote {font-size: 13px;color: @text_secondary@;}
QLabel#SessionCommandLabel {font-size: 12px;font-weight: 600;color: @text_secondary@;padding-top: 2px;}
QLineEdit#ModelByokKeyInput[validated="true"] {background-color: @accent_tint@;border-color: @accent@;}
QLineEdit#ModelByokKeyInput[invalid="true"] {border-color: @danger@;}
QLabel#ModelByokKeyMessage {color: @danger@;font-size: 12px;}
QLabel#ModelCatalogButtonTitle, QLabel#TranscriptionModeTitle {color: @text_primary@;font-size: 13px;font-weight: 600;}
QWidget#DictationModeRow {background-color: @transparent@;border: none;border-bottom: 1px solid @border_page_alt@;}
QWidget#DictationModeRow[clickable="true"]:hover, QWidget#DictationModeRow[clickable="true"]:focus {background-color: @button_light_hover@;}
QWidget#DictationModeRow[clickable="true"]:hover QLabel#ModeNoApplications, QWidget#DictationModeRow[clickable="true"]:focus QLabel#ModeNoApplications {background-color: @surface_page@;}
QLabel#DictationModeName {color: @text_primary@;font-size: 13px;font-weight: 700;}
QLabel#DictationModePrompt, QLabel#ModeNoApplications, QLabel#MeetingListMeta, QLabel#MeetingBody, QTextEdit#MeetingTranscript {color: @text_secondary@;font-size: 12px;font-weight: 500;}
QLabel#MeetingListMeta, QLabel#MeetingBody, QTextEdit#MeetingTranscript {font-size: 13px;}
QLabel#ModeNoApplications {background-color: @transparent@;border: 1px solid @border_page_alt@;border-radius: @control_radius@;color: @text_muted_alt@;padding: 2px 8px;}
QCheckBox#AssistantModeCheck {background-color: @transparent@;border: none;}
QCheckBox#AssistantModeCheck::indicator {width: 20px;height: 20px;border: none;background-color: @transparent@;image: none;}
QLabel#AssistantInlineError {color: @text_error@;font-size: 11px;font-weight: 600;}
QLabel#HotkeyTakenNote {color: @text_error@;font-size: 12px;font-weight: 600;}
QDialog#DictationModeDialog {background-color: @transparent@;}
QFrame#AssistantDialogHeader {background-color: @transparent@;border: none;}
QLabel#AssistantDialogTitle {color: @text_primary@;font-size: 17px;font-weight: 700;}
QLabel#AssistantDialogFieldLabel {color: @text_secondary@;font-size: 11px;font-weight: 700;}
QLabel#AssistantDialogFieldError {color: @danger@;font-size: 12px;}
QLineEdit#DictationModeNameInput, QPlainTextEdit#DictationModePromptInput {background-color: @surface_page@;border: 1px solid @border_page_alt@;border-radius: @control_radius@;color: @text_input@;font-size: 13px;padding: 8px 10px;selection-background-color: @selection_soft@;}
QLineEdit#DictationModeNameInput:focus, QPlainTextEdit#DictationModePromptInput:focus {border-color: @accent@;}
QLineEdit#DictationModeNameInput[invalid="true"], QPlainTextEdit#DictationModePromptInput[invalid="true"], QListWidget#ApplicationPickerList[invalid="true"] {border-color: @danger@;}
QLabel#AssistantPromptCounter {color: @text_muted@;font-size: 10px;font-weight: 600;}
QListWidget#ApplicationPickerList {background: @surface_page_alt@;color: @text_primary@;border: 1px solid @border_page_alt@;border-radius: @control_radius@;padding: 4px;}
QListWidget#ApplicationPickerList::item {min-height: 32px;}
QListWidget#ApplicationPickerList::item:selected {background: @transparent@;color: @text_primary@;}
QPushButton#AssistantPrimaryButton {background-color: @accent@;border: 1px solid @accent@;border-radius: @control_radius@;color: @text_on_accent@;font-size: 12px;font-weight: 700;}
QPushButton#AssistantPrimaryButton:hover {background-color: @accent_hover@;}
QPushButton#AssistantPrimaryButton:pressed {background-color: @accent_pressed@;}
QListView#HistoryList {color: @text_secondary@;font-size: 12px;}
QWidget#HistoryEmptyPanel {background-color: @transparent@;border: none;}
QLabel#HistoryEmptyTitle {color: @text_primary@;font-size: 14px;font-weight: 800;}
QLabel#HistoryEditorLabel {color: @text_secondary@;font-size: 12px;font-weight: 600;}
QPushButton#HistorySecondaryButton {background-color: @surface_page@;border: 1px solid @border_page@;border-radius: @control_radius@;color: @text_button_secondary@;font-size: 11px;font-weight: 700;padding: 0px 9px;}
QPushButton#HistorySecondaryButton:hover {background-color: @button_light_hover@;border-color: @accent_border_soft@;}
QPushButton#HistorySecondaryButton:pressed {background-color: @button_light_pressed@;}
QPushButton#HistorySecondaryButton:disabled {background-color: @surface_soft@;border-color: @border_soft@;color: @text_disabled@;}
QWidget#AudioDropZone {background-color: @surface_page_alt@;border: 2px dashed @drop_zone_border@;border-radius: @control_radius@;}
QWidget#AudioDropZone[dragOver="true"] {background-color: @surface_active_soft@;border: 2px dashed @accent@;}
QLabel#AudioDropPlus {color: @accent@;font-size: 54px;font-weight: 400;min-height: 64px;}
QLabel#AudioDropTitle {color: @text_primary@;font-size: 21px;font-weight: 700;letter-spacing: -0.4px;margin-bottom: 4px;}
QLabel#AudioDropSubtitle {background-color: @accent_tint_strong@;border: 1px solid @accent_border_soft@;border-radius: @control_radius@;color: @accent@;font-size: 13px;font-weight: 700;margin-top: 8px;min-height: 18px;padding: 8px 16px;}
QWidget#AudioFileFormatCard {background-color: @surface_page@;border: 1px solid @border_page@;border-radius: @control_radius@;min-height: 34px;}
QWidget#AudioFileJobsPanel {background-color: @transparent@;border: none;}
QLabel#AudioFileJobsTitleLabel {background-color: @transparent@;border: none;color: @text_primary@;font-size: 18px;font-weight: 700;padding: 0px;}
QPushButton#AudioFileJobsAddButton {background-color: @surface_page@;border: 1px solid @border_page@;border-radius: @control_radius@;color: @accent@;padding: 0px;}
QPushButton#AudioFileJobsAddButton:hover {background-color: @button_light_hover@;border-color: @accent_border_soft@;}
QPushButton#AudioFileJobsAddButton:pressed {background-color: @button_light_pressed@;border-color: @accent_border_hover@;}
QLabel#AudioFileLocalError {color: @text_error@;font-size: 13px;font-weight: 700;padding: 0px 2px;}
QLabel#MenuUsageMetricValue {color: @text_primary@;font-size: 16px;font-weight: 800;}
QWidget#MenuUsageMetricDivider {background-color: @divider@;}
QLabel#ActivityDayInfo {color: @text_secondary@;font-size: 11px;}
QLabel#DeviceLabel {font-size: 10px;font-weight: 700;color: @text_label@;padding-top: 2px;}
QComboBox#GlossaryCombo {padding: 8px 22px 8px 10px;border-radius: @control_radius@;background-color: @surface_page@;border: 1px solid @border_page@;color: @text_combo@;font-size: 13px;}
QComboBox#GlossaryCombo[strongText="true"] {font-weight: 700;}
QComboBox#GlossaryCombo[settingsHover="true"][settingsHovered="true"] {background-color: @button_light_hover@;border-color: @accent_border_soft@;}
QComboBox#GlossaryCombo:on {border: 1px solid @border_panel_open@;}
QComboBox#GlossaryCombo::drop-down {subcontrol-origin: padding;subcontrol-position: top right;width: 18px;border: none;background: @transparent@;}
QComboBox#GlossaryCombo[fullTextWidth="true"] {padding-right: 6px;}
QComboBox#GlossaryCombo[fullTextWidth="true"]::drop-down {width: 4px;}
QScrollArea#SettingsScrollArea, QScrollArea#ModelScrollArea, QScrollArea#AssistantScrollArea, QWidget#SettingsScrollContent, QWidget#ModelScrollContent {background: @transparent@;border: none;}
QScrollArea#SettingsScrollArea QScrollBar:vertical {background: @transparent@;width: 10px;margin: 2px 0px 2px 0px;}
QScrollArea#ModelScrollArea QScrollBar:vertical {background: @transparent@;width: 26px;margin: 2px 2px 2px 16px;}
QScrollArea#SettingsScrollArea QScrollBar::handle:vertical, QScrollArea#ModelScrollArea QScrollBar::handle:vertical {background-color: @scroll_handle@;border-radius: @control_radius@;min-height: 42px;}
QScrollArea#ModelScrollArea QScrollBar[empty="true"]::handle:vertical {background-color: @transparent@;}
QScrollArea#SettingsScrollArea QScrollBar::handle:vertical:hover, QScrollArea#ModelScrollArea QScrollBar::handle:vertical:hover {background-color: @scroll_handle_hover@;}
QScrollArea#SettingsScrollArea QScrollBar::add-line:vertical, QScrollArea#SettingsScrollArea QScrollBar::sub-line:vertical, QScrollArea#SettingsScrollArea QScrollBar::add-page:vertical, QScrollArea#SettingsScrollArea QScrollBar::sub-page:vertical, QScrollArea#ModelScrollArea QScrollBar::add-line:vertical, QScrollArea#ModelScrollArea QScrollBar::sub-line:vertical, QScrollArea#ModelScrollArea QScrollBar::add-page:vertical, QScrollArea#ModelScrollArea QScrollBar::sub-page:vertical {background: @transparent@;border: none;height: 0px;}
QFrame#DictationTriggerSwitch {background-color: @surface_active_soft@;border: none;border-radius: @control_radius@;}
QLabel#SettingsSectionTitle, QLabel#MeetingTitle {color: @text_primary@;font-size: 15px;font-weight: 700;}
QPushButton#DictationTriggerOption {background-color: @transparent@;color: @text_secondary@;border: 1px solid transparent;border-radius: @control_radius@;padding: 3px 10px;font-size: 13px;font-weight: 600;}
QPushButton#DictationTriggerOption:hover {background-color: @surface_toggle_hover@;}
QPushButton#DictationTriggerOption:checked {background-color: @accent@;color: @text_on_accent@;}
QPushButton#DictationTriggerOption:focus {border-color: @accent_border_soft@;}
QLabel#PromptRuleEquals {font-size: 16px;font-weight: 800;color: @text_muted_soft@;min-width: 14px;}
)qss";

}  // namespace

// The sheet is one long string, and its order decides ties: Qt compares specificity first and,
// when that is equal, takes the later rule. The template relies on this internally too.
// QLabel#MeetingListMeta first gets 12px and weight 500 in a shared group, then 13px in a later
// rule with the same kind of selector, so it ends at 13px and keeps weight 500. Moving a rule, or
// one of the parts joined below, can therefore change the look without any value being edited.
QString SetupWindowWidget::_build_stylesheet() {
  // Both texts pass through themed_stylesheet as one string, so a token in the template must be
  // one it knows. The template opens with a bare QWidget rule, which also matches subclasses and
  // makes them transparent and borderless; a control shows a surface or border only where a
  // stronger or later rule supplies it. Some sizes depend on each other: the LocalCpuThreadsSlider
  // handle is 16px plus two 1px borders, and its -7px margins let it overhang the 4px groove on
  // both sides, 4 + 14 = 18.
  QString sheet =
      theme::themed_stylesheet(QString::fromLatin1(theme::TOOLTIP_STYLESHEET) + QString::fromUtf8(WINDOW_TEMPLATE));
  // The sheets from here on do not pass through themed_stylesheet in this function, so they must
  // arrive with their colours filled in. Combo rules added now replace the template's
  // QComboBox#GlossaryCombo rules at equal specificity, but not its stronger ones. The rule with
  // both settingsHover and settingsHovered has two attributes and so outranks the open-state
  // border, which has one state. The fullTextWidth rules likewise beat the base rules, cutting the
  // right padding from 22px to 6px and the drop-down from 18px to 4px.
  sheet += theme::settings_combo_stylesheet();
  // Follows the combo sheet, so where both select the same part with equal specificity, this one
  // has the last word. Swapping the two calls would turn that around.
  sheet += theme::combo_dropdown_stylesheet();
  // The template addresses its lists by object name, as QListView#HistoryList and
  // QListWidget#ApplicationPickerList. An id outranks plain type selectors, so a type-only list
  // rule added here can fill in properties those rules leave open but cannot replace what they
  // set. The picker's 4px padding, for instance, would survive a QListView rule with another
  // padding; a later rule that carries the same id would replace it.
  sheet += theme::list_component_stylesheet();
  // Last in the string, so it wins ties against the parts before it. The template's button states
  // depend on ties as well. Hover is written before pressed, because a pressed button is normally
  // hovered too. NavButton goes from hover to active to disabled, so an active entry keeps its
  // colours under the pointer and a disabled one looks disabled even when active.
  // SettingsDangerOutlineButton needs its combined armed and hover rule: without it, the later
  // plain hover rule of equal weight would replace the danger background.
  sheet += theme::soft_action_button_stylesheet();
  // The result selects on object names and on dynamic properties such as active, selected, armed,
  // invalid and dragOver. Qt does not restyle a widget merely because such a property changes, so
  // code that flips one has to re-polish the widget. Values are compared as text, which lets a
  // bool property that is true match "true". Where states meet, order settles it:
  // ModelByokKeyInput lists focus, then validated, then invalid, so a focused field marked invalid
  // shows the danger border.
  return sheet;
}

// Builds the text anew on each call, so it has to be called again for changed theme values to
// reach the window. setStyleSheet replaces the window's whole previous sheet, and a rule put on
// the window by another call does not survive. The sheet also applies to the window's descendants,
// which Qt restyles at this point, so the cost grows with the number of widgets. A sheet set
// directly on a child takes precedence over this one, whatever the specificity of the rules.
void SetupWindowWidget::_apply_stylesheet() { setStyleSheet(_build_stylesheet()); }

}  // namespace pv
