// The virtual-device record as the builder makes it, byte for byte, and the
// record read back.

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_device_builder.h"

#include <gtest/gtest.h>

namespace zorian::service::hc2 {
namespace {

using fibaro::FibaroDeviceBuilderButton;

// The IDs are set before the rows are added. Controller 4, instance 17 and device 230 all differ,
// so a swapped field would show up in the messages.
FibaroHC2DeviceBuilder panelOfThreeRows() {
  FibaroHC2DeviceBuilder b(4);
  b.SetName("Living <light>")
      .SetZorianAddress("192.168.1.5", 9900)
      .SetZorianInstanceID(17)
      .SetFibaroDeviceID(230)
      .SetFibaroRoomID(3)
      .SetFibaroDefaultIconID(12)
      .AddRowText("Level", true)
      .AddRowSlider("Dim", "setLevel", 8, false)
      .AddRowButton({{"On", "on", 5, false, true}, {"Off", "off", 0, true, false}});
  return b;
}

TEST(FibaroHC2DeviceBuilder, RecordByteForByte) {
  auto text = MarshalDevice(panelOfThreeRows().Build());
  ASSERT_TRUE(text) << text.error().message();
  // Comparing text pins key order and types too: deviceIcon is the number 12 but currentIcon the
  // string "12". The element ID is the row index plus one, so both buttons of row index 2 have ID
  // 3, and their names end in a0 and a1 to tell them apart.
  const std::string want =
      R"({"id":0,"name":"Living \u003clight\u003e","roomID":3,"type":"virtual_device",)"
      R"("visible":true,"enabled":true,"properties":{"ip":"192.168.1.5","port":9900,)"
      R"("deviceIcon":12,"currentIcon":"12","log":"","logTemp":"","mainLoop":"","visible":"true",)"
      R"("rows":[)"
      R"({"type":"label","elements":[{"id":1,"lua":false,"waitForResponse":false,"caption":"Level",)"
      R"("name":"Element0","msg":"_0_0_0__","buttonIcon":0,"value":0,"favourite":false,)"
      R"("main":true,"empty":false}]},)"
      R"({"type":"slider","elements":[{"id":2,"lua":false,"waitForResponse":false,"caption":"Dim",)"
      R"("name":"Element1","msg":"setLevel_4_17_230_Element1_slider","buttonIcon":8,"value":0,)"
      R"("favourite":false,"main":false,"empty":false}]},)"
      R"({"type":"button","elements":[)"
      R"({"id":3,"lua":false,"waitForResponse":false,"caption":"On","name":"Element2a0",)"
      R"("msg":"on_4_17_230_Element2a0_button","buttonIcon":5,"value":0,"favourite":false,)"
      R"("main":true,"empty":false},)"
      R"({"id":3,"lua":false,"waitForResponse":false,"caption":"Off","name":"Element2a1",)"
      R"("msg":"off_4_17_230_Element2a1_button","buttonIcon":0,"value":0,"favourite":false,)"
      R"("main":false,"empty":false}]}]},)"
      R"("actions":{"pressButton":1,"setProperty":2,"setSlider":2}})";
  EXPECT_EQ(want, *text);
}

TEST(FibaroHC2DeviceBuilder, EmptyPanel) {
  FibaroHC2DeviceBuilder b(1);
  auto text = MarshalDevice(b.Build());
  ASSERT_TRUE(text);
  EXPECT_EQ(
      R"({"id":0,"name":"","roomID":0,"type":"virtual_device","visible":true,"enabled":true,)"
      R"("properties":{"ip":"","port":0,"deviceIcon":0,"currentIcon":"0","log":"","logTemp":"",)"
      R"("mainLoop":"","visible":"true","rows":[]},)"
      R"("actions":{"pressButton":1,"setProperty":2,"setSlider":2}})",
      *text);
}

// A message joins command, controller, instance, device, element and type with underscores. A
// label has no command, element or type, so with zero IDs only _0_0_0__ is left.
TEST(FibaroHC2DeviceBuilder, LabelMessageIsEmptyBeforeIDsAreSet) {
  FibaroHC2DeviceBuilder b(4);
  b.AddRowText("T", false);
  EXPECT_EQ("_0_0_0__", b.Build().Properties.Rows[0].Elements[0].Msg.String());
}

TEST(FibaroHC2DeviceBuilder, SliderAsSecondRow) {
  FibaroHC2DeviceBuilder b(4);
  b.SetZorianInstanceID(17).SetFibaroDeviceID(230);
  b.AddRowText("x", false).AddRowSlider("Level", "setLevel", 0, false);
  // The device is kept in a local because e refers into it; a reference into the temporary
  // returned by Build() would dangle on the next line.
  const auto device = b.Build();
  const auto& e = device.Properties.Rows[1].Elements[0];
  EXPECT_EQ("setLevel_4_17_230_Element1_slider", e.Msg.String());
  EXPECT_EQ(2, e.ID);
}

// IDs set last still reach the rows added before them. The label takes the instance and device IDs
// as well but keeps controller 0, which gives _0_17_230__.
TEST(FibaroHC2DeviceBuilder, LateIDsRewriteEarlierRows) {
  FibaroHC2DeviceBuilder b(4);
  b.AddRowSlider("s", "go", 0, false).AddRowButton({{"a", "press", 0, false, false}});
  b.AddRowText("t", false);
  b.SetZorianInstanceID(17).SetFibaroDeviceID(230);
  auto d = b.Build();
  EXPECT_EQ("go_4_17_230_Element0_slider", d.Properties.Rows[0].Elements[0].Msg.String());
  EXPECT_EQ("press_4_17_230_Element1a0_button", d.Properties.Rows[1].Elements[0].Msg.String());
  EXPECT_EQ("_0_17_230__", d.Properties.Rows[2].Elements[0].Msg.String());
  // Rows added afterwards use them as well.
  b.AddRowSlider("s2", "go2", 0, false);
  EXPECT_EQ("go2_4_17_230_Element3_slider", b.Build().Properties.Rows[3].Elements[0].Msg.String());
}

// An empty button row still uses up a row index, so the row after it is named Element1 and has ID
// 2, shared by both of its buttons.
TEST(FibaroHC2DeviceBuilder, ElementIDsOnePerRowEvenForEmptyButtonRows) {
  FibaroHC2DeviceBuilder b(1);
  b.AddRowButton({}).AddRowButton({{"a", "a", 0, false, false}, {"b", "b", 0, false, false}});
  b.AddRowText("t", false);
  auto rows = b.Build().Properties.Rows;
  ASSERT_EQ(3u, rows.size());
  EXPECT_TRUE(rows[0].Elements.empty());
  EXPECT_EQ("button", rows[0].Type);
  ASSERT_EQ(2u, rows[1].Elements.size());
  EXPECT_EQ(2, rows[1].Elements[0].ID);
  EXPECT_EQ(2, rows[1].Elements[1].ID);
  EXPECT_EQ("Element1a1", rows[1].Elements[1].Name);
  EXPECT_EQ(3, rows[2].Elements[0].ID);
  EXPECT_EQ("Element2", rows[2].Elements[0].Name);
}

// A skipped row leaves no entry in Rows but advances the index: the text is 0, the skips take 1
// and 2, the slider becomes Element3 and the button row Element4. The position in Rows is then no
// longer the panel index; only the element name carries it.
TEST(FibaroHC2DeviceBuilder, SkippedRowsKeepLaterRowsAtTheirPanelIndex) {
  FibaroHC2DeviceBuilder b(4);
  b.SetZorianInstanceID(17).SetFibaroDeviceID(230);
  b.AddRowText("t", false).SkipRow().SkipRow();
  b.AddRowSlider("s", "go", 0, false).AddRowButton({{"a", "press", 0, false, false}});
  auto rows = b.Build().Properties.Rows;
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("Element0", rows[0].Elements[0].Name);
  EXPECT_EQ("go_4_17_230_Element3_slider", rows[1].Elements[0].Msg.String());
  EXPECT_EQ("press_4_17_230_Element4a0_button", rows[2].Elements[0].Msg.String());
}

TEST(FibaroHC2DeviceBuilder, BuildIsACopy) {
  FibaroHC2DeviceBuilder b(1);
  auto before = b.Build();
  b.AddRowText("t", false);
  EXPECT_TRUE(before.Properties.Rows.empty());
}

TEST(FibaroHC2Device, ReadsBackWhatItWrites) {
  auto device = panelOfThreeRows().Build();
  // The builder writes ID 0, which a reader that lost the field could also produce, so a nonzero
  // ID makes the comparison count.
  device.ID = 230;
  auto back = UnmarshalDevice(MarshalDevice(device).value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(device, *back);
}

TEST(FibaroHC2Device, StringTypedPropertiesMustStayStrings) {
  // Key case and unknown keys do not matter, as ID and Extra show, but a value of the wrong JSON
  // type refuses the whole record. So does a message short of its six fields, such as a_b.
  const std::pair<std::string, bool> cases[] = {
      {R"({"properties":{"currentIcon":"12","visible":"false"}})", true},
      {R"({"properties":{"currentIcon":12}})", false},
      {R"({"properties":{"currentIcon":"x"}})", false},
      {R"({"properties":{"currentIcon":""}})", false},
      {R"({"properties":{"visible":true}})", false},
      {R"({"properties":{"visible":"yes"}})", false},
      {R"({"id":"3"})", false},
      {R"({"ID":3,"Extra":1})", true},
      {R"({"properties":{"rows":[{"elements":[{"msg":"a_b"}]}]}})", false},
      {R"({"properties":{"rows":[{"elements":[{"msg":7}]}]}})", false},
      {R"([])", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(valid, UnmarshalDevice(text).has_value());
  }
  // Acceptance alone does not show where the values went, so one accepted text is also checked
  // field by field.
  auto d = UnmarshalDevice(R"({"ID":3,"properties":{"currentIcon":"12","visible":"false"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(3, d->ID);
  EXPECT_EQ(12, d->Properties.CurrentIcon);
  EXPECT_FALSE(d->Properties.Visible);
}

}  // namespace
}  // namespace zorian::service::hc2
