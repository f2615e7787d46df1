// The native-widget toolkit: its main-thread time base, the link table that ties a widget
// to the control it dresses, and the toolkit's start and end.
//
// The timer-task list of the toolkit runs on the main thread, driven by a 30 ms window-system
// timer that is on only while tasks wait. Tasks may be added from any thread; a switch-on
// asked from another thread is posted to the main thread and never waited for, since the
// adder still holds the list's lock and the main thread may be about to take it for a pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/toolkit/fmx_scene.h"
#include "client/window/main_dispatcher.h"
#include "foundation/threads/threadfunc_timer.h"

namespace qelt {

// A window-system timer on the main thread: while enabled it calls its handler every
// interval, counted from the moment it was enabled (or from its last call). Switching it on
// again restarts the count. Used on the main thread only.
class IMainTimer {
 public:
  virtual ~IMainTimer() = default;
  virtual void set_interval(int32_t msec) = 0;
  virtual int32_t interval() const = 0;
  virtual void set_enabled(bool on) = 0;
  virtual bool enabled() const = 0;
  virtual void set_on_timer(std::function<void()> handler) = 0;
};

class TFMX_Timer_Task : public TEX_Timer_Task {
 public:
  static constexpr int32_t kInterval = 30;

  // Made on the main thread. The timer is made enabled, so the first tick comes one
  // interval after the main loop runs. dispatcher null: the process's dispatcher at the
  // time of an add from another thread.
  TFMX_Timer_Task(std::unique_ptr<IMainTimer> timer, TMainDispatcher* dispatcher = nullptr);
  // Main thread. Drops the queued tasks unrun.
  ~TFMX_Timer_Task() override;

  // The timer's handler: one pass over the list, the timer off meanwhile, and on again
  // only while tasks remain.
  void on_timer_tick();

  IMainTimer* timer() const noexcept { return timer_.get(); }

 protected:
  void do_task_added() override;

 private:
  void switch_on();

  std::unique_ptr<IMainTimer> timer_;
  TMainDispatcher* const dispatcher_;
  const std::thread::id main_id_;
  TAliveOwner alive_;
};

// Base of the widgets kept in the link table.
class TYQ_Link_Object : public virtual TFmxObject {
 public:
  ~TYQ_Link_Object() override = default;
};

// The link table: one process-wide map from a control's key (its identity, +1 for its
// badge, +2 for its mouse eventor) to the widget that dresses it. The table holds a shared
// reference: a widget replaced or unregistered lives on while its creator still holds it.
// Key 0 and an empty object are ignored. Any thread.
void link_register(uint64_t key, std::shared_ptr<TYQ_Link_Object> obj);
void link_unregister(uint64_t key);
std::shared_ptr<TYQ_Link_Object> link_lookup(uint64_t key);
// Drops every entry; the widgets go unless their creators still hold them.
void link_free_all();
// The key of a control: its identity.
inline uint64_t link_key(const void* control) noexcept {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(control));
}

// A red number badge on a control: 18 by 18 at (x, y) in the parent, hidden while the
// number is 0 or below, "..." from 100 on. Registered under the parent's key + 1.
class TYQ_Notify_Number : public TFmxCircle, public TYQ_Link_Object {
 public:
  static std::shared_ptr<TYQ_Notify_Number> Create(TFmxControl* parent, float x, float y);
  static std::shared_ptr<TYQ_Notify_Number> Create_Link(TFmxControl* parent, float x, float y);
  static void Remove_Link(TFmxControl* parent);
  static std::shared_ptr<TYQ_Notify_Number> Get_link(TFmxControl* parent);

  int32_t Number() const noexcept { return FNumber; }
  void SetNumber(int32_t n);

  TFmxText* FText = nullptr;  // a child of the badge
  int32_t FNumber = 0;
  uint64_t Parent_ID = 0;
};

// Widget events: the widget as sender.
using TWidgetEvent = std::function<void(TYQ_Link_Object* sender)>;

struct TYQ_Button_Colors {
  TAlphaColor normal_color = 0;
  TAlphaColor down_color = 0;
};

// A rectangle as a push button: a caption, the down colour while pressed (or while the
// pointer is over it), an up event only after a delivered down. The rectangle's handlers
// reach the widget through a weak reference: events after the widget is gone do nothing.
class TYQ_Rect_button : public TYQ_Link_Object {
 public:
  static std::shared_ptr<TYQ_Rect_button> Create(TFmxRectangle* rect);
  static std::shared_ptr<TYQ_Rect_button> CreateEx(TFmxRectangle* rect, const std::string& text,
                                                   TAlphaColor normal_color, TAlphaColor down_color);
  static std::shared_ptr<TYQ_Rect_button> Create_Link(TFmxRectangle* rect, const std::string& text,
                                                      TAlphaColor normal_color, TAlphaColor down_color);
  static void Remove_Link(TFmxRectangle* rect);
  // The widget in the rectangle's TagObject; null for a null rectangle.
  static std::shared_ptr<TYQ_Rect_button> Get_link(TFmxRectangle* rect);

  std::string Text() const;
  void SetText(const std::string& text);

  void mouse_down();
  void mouse_up();

  TFmxRef<TFmxText> ftext;
  TFmxRef<TFmxRectangle> rect;
  TYQ_Button_Colors button;
  bool is_Pushing_down = false;
  TWidgetEvent on_button_down;
  TWidgetEvent on_button_up;
};

struct TYQ_Image_Indexes {
  int32_t normal = -1;
  int32_t down = -1;
};
struct TYQ_Font_Colors {
  TAlphaColor Normal = 0;
  TAlphaColor Down = 0;
};

// A button whose look comes from an image list; isDown makes it a toggle that rests on its
// down image.
class TYQ_image_button : public TYQ_Link_Object {
 public:
  using TClickProc = std::function<void(TYQ_image_button*)>;

  static std::shared_ptr<TYQ_image_button> Create(TFmxRectangle* rect);
  static std::shared_ptr<TYQ_image_button> CreateEx(TFmxRectangle* rect, std::shared_ptr<TFmxImageList> images,
                                                    int32_t normal, int32_t down);
  static std::shared_ptr<TYQ_image_button> Create_Link(TFmxRectangle* rect, std::shared_ptr<TFmxImageList> images,
                                                       int32_t normal, int32_t down, TClickProc click);
  static void Remove_Link(TFmxRectangle* rect);
  static std::shared_ptr<TYQ_image_button> Get_link(TFmxRectangle* rect);

  // Slot 0: the picture of an index on the rectangle (64 by 64).
  virtual void show_image(int32_t index);
  // Slot 1: both indexes; shows the normal one when it is in the list.
  virtual void set_imageindex(int32_t normal, int32_t down);

  void SetImagelist(std::shared_ptr<TFmxImageList> images) { imglist = std::move(images); }
  bool isDown() const noexcept { return FisDown; }
  void SetisDown(bool on);
  bool visible() const;
  void Do_on_Click();
  void ReFresh();

  void mouse_down();
  void mouse_up();

  std::shared_ptr<TFmxImageList> imglist;
  TYQ_Image_Indexes imgindex;
  TYQ_Font_Colors FontColor;
  TFmxRef<TFmxRectangle> rect;
  bool is_Pushing_down = false;
  TClickProc internal_onClickFunc;
  bool FisDown = false;
  TWidgetEvent on_button_down;
  TWidgetEvent on_button_up;
  int64_t Tag = 0;

 protected:
  // Slot 2, the virtual constructor's body.
  virtual void init(TFmxRectangle* rect);
  void hook_mouse();
  // Runs init, stores the list, then set_imageindex (CreateEx's steps).
  void create_ex(TFmxRectangle* rect, std::shared_ptr<TFmxImageList> images, int32_t normal, int32_t down);
  void link(TFmxRectangle* rect, TClickProc click);
  bool index_shown(int32_t index) const;

  std::weak_ptr<TYQ_image_button> self_;
};

// An image button drawn as an icon (a glyph) over a caption.
class TYQ_Tab_Image_button : public TYQ_image_button {
 public:
  static std::shared_ptr<TYQ_Tab_Image_button> Create(TFmxRectangle* rect);
  static std::shared_ptr<TYQ_Tab_Image_button> CreateEx(TFmxRectangle* rect, std::shared_ptr<TFmxImageList> images,
                                                        int32_t normal, int32_t down);
  static std::shared_ptr<TYQ_Tab_Image_button> Create_Link(TFmxRectangle* rect, const std::string& caption,
                                                           std::shared_ptr<TFmxImageList> images, int32_t normal,
                                                           int32_t down, TClickProc click);

  void show_image(int32_t index) override;
  void set_imageindex(int32_t normal, int32_t down) override;

  TFmxRef<TFmxGlyph> img;
  TFmxRef<TFmxText> text;

 protected:
  void init(TFmxRectangle* rect) override;
};

// Turns a control's mouse down and up into push-down and push-up calls; Same_Link lets a
// second control feed the same eventor. Registered under the control's key + 2.
class TYQ_Control_MouseEventor : public TYQ_Link_Object {
 public:
  using TPushProc = std::function<void(TFmxControl*)>;

  static std::shared_ptr<TYQ_Control_MouseEventor> Create(TFmxControl* control);
  static std::shared_ptr<TYQ_Control_MouseEventor> Create_Link(TFmxControl* control, TPushProc down, TPushProc up);
  static void Remove_Link(TFmxControl* control);
  static std::shared_ptr<TYQ_Control_MouseEventor> Same_Link(TFmxControl* source, TFmxControl* target);
  ~TYQ_Control_MouseEventor() override;

  void mouse_down(TFmxControl* sender);
  void mouse_up(TFmxControl* sender);

  bool is_Control_Down = false;
  TPushProc EV_PushDown;
  TPushProc Ev_PushUp;
  TFmxRef<TFmxControl> fControl;

 private:
  void hook(TFmxControl* c);

  std::weak_ptr<TYQ_Control_MouseEventor> self_;
};

// ---------------------------------------------------------------- overlays

// A message box over the whole main form: a panel with the message, a row of up to four
// buttons under it, or a frame centred in one of four sizes.
class TYQ_msgbox : public TYQ_Link_Object, public IFreeNotification {
 public:
  using TClickFunc = std::function<void(int32_t)>;
  using TFrameMaker = std::function<std::shared_ptr<TFmxFrame>()>;
  using TFrameProc = std::function<void(TFmxFrame*)>;

  static std::shared_ptr<TYQ_msgbox> Create();
  ~TYQ_msgbox() override;

  void doShow(const std::string& msg, const std::vector<std::string>& captions, TClickFunc func);
  void close(bool clear_frame);
  TYQ_msgbox* doShow_Center_Frame(const std::string& size_name, const TFrameMaker& frame_class,
                                  std::shared_ptr<TFmxFrame>& frame, const TFrameProc& after_show,
                                  const TFrameProc& before_remove);
  void doShow_InputBox() {}
  TFmxFrame* get_center_frame() const;
  void refresh();

  bool Click_BK_To_Cancel() const noexcept { return FClick_BK_To_Cancel; }
  void SetClick_BK_To_Cancel(bool on) noexcept { FClick_BK_To_Cancel = on; }
  const std::string& msgtext() const noexcept { return Fmsgtext; }
  void Setmsgtext(const std::string& t);
  float Opacity() const;
  void SetOpacity(float o);

  void FreeNotification(TFmxControl* freed) override;

  TFmxRef<TFmxRectangle> rect_front;
  TFmxRef<TFmxRectangle> rect_bk;
  TFmxRef<TFmxText> text;
  TClickFunc inter_btn_click_func;
  std::vector<TFmxRef<TFmxText>> btn_texts;
  std::vector<TFmxRef<TFmxRectangle>> rects;
  bool FClick_BK_To_Cancel = true;
  TYQ_Button_Colors button;
  std::string Fmsgtext;

 private:
  void layout_buttons();
  void button_click(TFmxControl* sender);
  void bk_click();

  std::weak_ptr<TYQ_msgbox> self_;
};

// An action sheet: buttons on a panel that slides up from the bottom edge.
class TYQ_Poopup_Buttons : public TYQ_Link_Object {
 public:
  using TClickFunc = std::function<void(int32_t)>;

  static std::shared_ptr<TYQ_Poopup_Buttons> Create(const std::vector<std::string>& captions,
                                                    const std::vector<TAlphaColor>& colors);
  // Shows a list and frees it 1,500 ms after a choice (a click on the background too).
  static void Create_And_Show_Once(const std::vector<std::string>& captions, const std::vector<TAlphaColor>& colors,
                                   TClickFunc func);
  ~TYQ_Poopup_Buttons() override;

  void Showit(TClickFunc func);
  void do_showit(bool show);

  TFmxRef<TFmxRectangle> layout_btns_bk;
  TFmxRef<TFmxRectangle> fback;
  std::vector<std::shared_ptr<TYQ_Rect_button>> btns;
  std::vector<TFmxRef<TFmxRectangle>> btns_rect;
  TFmxRef<TFmxFloatAnimation> FloatAnimation1;
  TClickFunc on_Click;

 private:
  void animate();
  void clicked(int32_t index);
};

// The one please-wait box: a turning spinner, or a text that closes itself after some
// seconds. The spinner and the countdown run as a 160 ms task on the main-thread list.
class TYQ_Waiting_Popup : public TYQ_Link_Object, public IFreeNotification {
 public:
  static constexpr int32_t kStepMsec = 160;

  static std::shared_ptr<TYQ_Waiting_Popup> Create(const std::string& text);
  ~TYQ_Waiting_Popup() override;

  void Popup(int32_t mode, bool show, const std::string& text);
  // Any thread: the work runs on the main thread and the caller waits for it.
  static void ShowMe(bool show, const std::string& text);
  static void ShowTextThenClose(bool show, const std::string& text, int32_t seconds);
  // The single instance; null before the first show and after the toolkit's end.
  static TYQ_Waiting_Popup* Instance() noexcept;
  // At the toolkit's end: frees the instance and clears the variable.
  static void FreeInstance();

  void FreeNotification(TFmxControl* freed) override;

  std::string Waiting_Text;
  TFmxRef<TFmxText> text_label;
  TFmxRef<TFmxRectangle> Box;
  TFmxRef<TFmxRectangle> BK;
  TFmxRef<TFmxImage> img;
  int64_t Working_Timer_id = 0;
  int32_t Delay_Close_Count = -1;

 private:
  void step(bool& repeat);
  void stop_task();

  std::weak_ptr<TYQ_Waiting_Popup> self_;
};

// A box of labelled edit fields (mode 1) or one memo (mode 2) with OK and Cancel.
class TYQ_InputBox : public TYQ_Link_Object, public IFreeNotification {
 public:
  using TRetFunc = std::function<void(int32_t code, const std::vector<std::string>& texts)>;

  static std::shared_ptr<TYQ_InputBox> Create(int32_t mode);
  ~TYQ_InputBox() override;

  // OK passes 1 and the fields' texts; Cancel never calls. Either frees the box 50 ms later.
  static std::shared_ptr<TYQ_InputBox> Show_InputBox(const std::string& title, const std::vector<std::string>& labels,
                                                     const std::vector<std::string>& values, TRetFunc func);
  static std::shared_ptr<TYQ_InputBox> Show_MemoBox(const std::string& title, const std::string& text,
                                                    TRetFunc func);
  void layout(int32_t fields);

  void FreeNotification(TFmxControl* freed) override;
  void ok_click();
  void cancel_click();

  int32_t fMode = 1;
  TFmxRef<TFmxRectangle> Box;
  TFmxRef<TFmxRectangle> BK;
  TFmxRef<TFmxText> title;
  TFmxRef<TFmxButton> btn_ok;
  TFmxRef<TFmxButton> btn_cancel;
  std::vector<TFmxRef<TFmxEdit>> editS;
  std::vector<TFmxRef<TFmxText>> TextS;
  TFmxRef<TFmxMemo> memo;
  TRetFunc on_ret_func;
};

// ---------------------------------------------------------------- progress and selectors

// A thin bar whose width follows Percent; it can crawl on its own (1 to 99, then 1, every
// 150 ms).
class TYQ_Proc_bar : public TYQ_Link_Object {
 public:
  static constexpr int32_t kMoveMsec = 150;

  static std::shared_ptr<TYQ_Proc_bar> Create(TFmxControl* parent, float x, float y, int32_t max_width);
  ~TYQ_Proc_bar() override;

  void start();
  void Stop();
  void Reset();
  void hide();
  int32_t Percent() const noexcept { return FPercent; }
  void SetPercent(int32_t p);
  bool Auto_Move() const noexcept { return FAuto_Move; }
  void SetAuto_Move(bool on);
  TAlphaColor Color() const noexcept { return FColor; }
  void SetColor(TAlphaColor c);

  TFmxRef<TFmxRectangle> Rect;
  TAlphaColor FColor = 0xffe0e0e0;
  bool FAuto_Move = false;
  int32_t FPercent = 0;
  int32_t maxWidth = 0;
  int64_t Timer_ID = 0;

 private:
  std::weak_ptr<TYQ_Proc_bar> self_;
};

// A round progress indicator: a pie sector with a disc and a text on it.
class TYQ_Proc_Circle : public TYQ_Link_Object {
 public:
  static constexpr int32_t kMoveMsec = 150;
  using TClickProc = std::function<void(TFmxControl*)>;

  static std::shared_ptr<TYQ_Proc_Circle> Create(TFmxControl* parent, float x, float y, int32_t size);
  ~TYQ_Proc_Circle() override;

  void start();
  void Stop();
  void Reset();
  void hide();
  void MovePos(float x, float y);
  int32_t Percent() const noexcept { return FPercent; }
  void SetPercent(int32_t p);
  bool Auto_Move() const noexcept { return FAuto_Move; }
  void SetAuto_Move(bool on);
  int32_t Width() const noexcept { return FWidth; }
  void SetWidth(int32_t v);
  int32_t height() const noexcept { return Fheight; }
  void Setheight(int32_t v);
  void SetFrontColor(TAlphaColor c);
  void SetbkColor(TAlphaColor c);
  void SetText(const std::string& t);

  // Shared by every circle: told of a click on any of them.
  static TClickProc& on_Circle_click();

  TFmxRef<TFmxPie> bk;
  TFmxRef<TFmxCircle> circel;
  TFmxRef<TFmxText> AText;
  int32_t FWidth = 0, Fheight = 0;
  bool FAuto_Move = false;
  int32_t FPercent = 0;
  TAlphaColor FFrontColor = 0, FbkColor = 0;
  int64_t Timer_ID = 0;
  std::string FText;

 private:
  std::weak_ptr<TYQ_Proc_Circle> self_;
};

// Turns an image round as a busy spinner, 36 degrees every 160 ms while shown and moving.
class TYQ_Waiting_IMG : public TYQ_Link_Object, public IFreeNotification {
 public:
  static constexpr int32_t kStepMsec = 160;

  static std::shared_ptr<TYQ_Waiting_IMG> Create(TFmxImage* image, bool use_default_img);
  static std::shared_ptr<TYQ_Waiting_IMG> Create_Link(TFmxImage* image, bool use_default_img);
  static void Remove_Link(TFmxImage* image);
  static std::shared_ptr<TYQ_Waiting_IMG> Get_Link(TFmxImage* image);
  ~TYQ_Waiting_IMG() override;

  void ShowAndMoving();
  void hideAndStop();
  void unlink();
  bool Visible() const noexcept { return FVisible; }
  void SetVisible(bool on);
  bool Moving() const noexcept { return FMoving; }
  void SetMoving(bool on) { FMoving = on; }

  void FreeNotification(TFmxControl* freed) override;

  TFmxRef<TFmxImage> link_img;
  bool Fuse_default_img = false;
  bool FVisible = false;
  bool FMoving = false;
  int64_t work_Timer_id = 0;

 private:
  void add_task();
  void timer_200ms(bool& repeat);
  std::weak_ptr<TYQ_Waiting_IMG> self_;
};

// A segmented selector drawn inside a rectangle.
class TYQ_Segment_Bar : public TYQ_Link_Object {
 public:
  using TClickFunc = std::function<void(int32_t)>;

  static std::shared_ptr<TYQ_Segment_Bar> Create(TFmxRectangle* rect, TAlphaColor main_color,
                                                 const std::vector<std::string>& texts);
  static std::shared_ptr<TYQ_Segment_Bar> Create_Link(TFmxRectangle* rect, TAlphaColor main_color,
                                                      const std::vector<std::string>& texts, TClickFunc func);
  static void Remove_Link(TFmxRectangle* rect);
  static std::shared_ptr<TYQ_Segment_Bar> Get_Link(TFmxRectangle* rect);

  int32_t SegIndex() const noexcept { return selected_index; }
  void SetSegIndex(int32_t i);
  void layout();
  void segment_click(TFmxControl* sender);

  std::vector<std::string> texts;
  std::vector<TFmxRef<TFmxRectangle>> controls;
  std::vector<TFmxRef<TFmxText>> Text_Controls;
  TFmxRef<TFmxRectangle> link_layout;
  TAlphaColor Main_Color = 0;
  int32_t selected_index = 0;
  TClickFunc on_Click;

 private:
  std::weak_ptr<TYQ_Segment_Bar> self_;
};

// A strip of up to 16 tabs with a look for the active tab and one for the others.
class TYQ_Tabs : public TYQ_Link_Object {
 public:
  static constexpr int kMaxTabs = 16;
  struct TTabLook {
    TAlphaColor bk_color = 0;
    TAlphaColor text_color = 0;
    TAlphaColor border_color = 0;
    int32_t width = 0;
    int32_t font_size = 0;
  };
  using TChangeFunc = std::function<void(int32_t)>;

  static std::shared_ptr<TYQ_Tabs> Create(TFmxRectangle* strip, const std::vector<std::string>& captions,
                                          const std::string& palette);

  int32_t ActiveTabIdx() const noexcept { return FActiveTabIdx; }
  void SetActiveTabIdx(int32_t i);
  const std::string& UI() const noexcept { return FUI; }
  void SetUI(const std::string& name);
  void Set_tab_width(int32_t active_width, int32_t normal_width);
  int32_t Left_Margin() const noexcept { return FLeft_Margin; }
  void SetLeft_Margin(int32_t v);
  TAlphaColor ActiveColor() const noexcept { return FActiveColor; }
  void SetActiveColor(TAlphaColor c);
  int32_t tab_height() const noexcept { return fTab_height; }
  void Settab_height(int32_t) {}
  void layout();

  TTabLook normal;
  TTabLook active;
  int32_t FLeft_Margin = 0;
  int32_t fTab_height = 0;
  TFmxRef<TFmxRectangle> tabs[kMaxTabs];
  TFmxRef<TFmxRectangle> fRect_bk;
  std::string FUI;
  int32_t FActiveTabIdx = -1;
  TAlphaColor FActiveColor = 0;
  TChangeFunc onTabChange;

 private:
  std::weak_ptr<TYQ_Tabs> self_;
};

// Widgets that free themselves later (a popup list after a choice, an input box after a
// button) are held here until then; the toolkit's end drops what is left. Main thread.
void fmx_widget_hold(std::shared_ptr<TYQ_Link_Object> w);
void fmx_widget_release(const TYQ_Link_Object* w);

// Start of the toolkit (main thread, before the main loop runs): makes the process's timer
// list on the given timer. End (main thread): frees the waiting popup, then the list,
// dropping its tasks unrun, then empties the link table and drops the widgets that were
// waiting to free themselves; then lets go of the circles' click procedure.
void yq_fmxui_classes_start(std::unique_ptr<IMainTimer> timer, TMainDispatcher* dispatcher = nullptr);
void yq_fmxui_classes_end();
// The process's list; null before start and after end.
TFMX_Timer_Task* fmx_timer_task() noexcept;

// Runs proc once after delay_msec on the main thread; an exception it raises is dropped.
// The task's handle (for Remove_Task), 0 when the list is missing or no longer active.
int64_t Proc_SetTimeout(int32_t delay_msec, std::function<void()> proc);
// Runs func after delay_msec and again one period later for as long as it sets its flag.
int64_t Proc_SetTimeout(int32_t delay_msec, TTime_Delay_Func_ref func);

}  // namespace qelt
