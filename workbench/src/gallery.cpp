// The example records, in the order the page lists them.
#include "gallery.hpp"

#include "embedded.hpp"

namespace kivo_vantle {

namespace {

// Takes the strings and the vector by value so that each can be moved into the record. The id is
// the key to the rest: "hot-oil-70km" gives the filename "hot-oil-70km.kivo", which then selects
// the embedded text.
ExampleCase make(std::string id, std::string title, std::string subtitle, std::string mode, std::string tspan,
                 uint32_t steps, std::string badge, std::vector<std::string> vars) {
  ExampleCase c;
  c.filename = id + ".kivo";
  // The lookup yields empty text for an unknown name and nothing here checks for that, so an id
  // must match an embedded document's name exactly.
  c.source = embedded_file(c.filename);
  // Moved only after the filename has been built from it, since a moved-from string has
  // unspecified contents.
  c.id = std::move(id);
  c.title = std::move(title);
  c.subtitle = std::move(subtitle);
  c.mode = std::move(mode);
  // Kept as "start,end" text, not parsed here. The "solve" entries pass an empty span and 0 steps;
  // the "simulate" entries fill both, as in "0,345600" with 96 steps, which is 3600 per step if
  // evenly divided.
  c.default_tspan = std::move(tspan);
  c.default_steps = steps;
  c.badge = std::move(badge);
  // These names are not checked against the source text, so renaming a variable in an example
  // document means changing its entry too.
  c.default_plot_vars = std::move(vars);
  return c;
}

std::vector<ExampleCase> build() {
  // Badges shared by several entries; the EMT and hybrid entries pass their own text instead.
  const std::string steady = "稳态 solve", transient = "瞬态 simulate";
  return {
      make("pipeline-hydraulics", "长输管道非牛顿流体压降", "等温牛顿 / 幂律非牛顿原油稳态水力摩阻与压降基准",
           "solve", "", 0, steady, {"newt_qp.dP_MPa", "nonnewt.dP_MPa", "newt_qp.v", "nonnewt.v"}),
      make("hot-oil-70km", "70km 热油管道温降耦合", "1D FVM 热力-水力耦合（600 / 1200 m³/h 双工况，430 未知量）",
           "solve", "", 0, steady,
           {"hot_1200.T_avg", "hot_1200.dP_total_MPa", "hot_600.T_avg", "hot_600.dP_total_MPa"}),
      make("waterhammer-transient", "关阀水锤瞬态冲击", "150km 管道中点阀快关 1D CFDM 水击压力波瞬态仿真",
           "simulate", "0,60", 120, transient, {"wh.P1_1", "wh.P1_16", "wh.P2_1", "wh.P2_14"}),
      make("soil-thermal-96h", "96h 埋地土壤热储瞬态", "30km 埋地管道冷热原油交替顺序输送与径向土壤蓄热",
           "simulate", "0,345600", 96, transient, {"batch.T_1", "batch.T_15", "batch.T_30", "batch.T_s_1"}),
      make("pump-station-control", "泵站调压阀闭环控制", "出站/进站压力联锁 + PI 调节阀动态扰动闭环响应",
           "simulate", "0,60", 100, transient, {"ctrl.P_in", "ctrl.u_valve", "ctrl.u_int"}),
      make("ieee14-acpf", "IEEE 14 节点交流潮流", "国际电网标准基准算例 · 极坐标牛顿-拉夫逊潮流（220 未知量）",
           "solve", "", 0, steady, {"b1.net.Vm", "b4.net.Vm", "b9.net.Vm", "b14.net.Vm"}),
      make("robertson-stiff", "Robertson 刚性化学动力学", "三组分刚性反应基准，速率常数跨越 10⁹ 量级",
           "simulate", "0,40", 200, transient, {"chem.y1", "chem.y2", "chem.y3"}),
      make("pendulum-index3", "Index-3 笛卡尔单摆 DAE", "高指标微分代数方程基准（笛卡尔坐标约束单摆）",
           "simulate", "0,2", 400, transient, {"p.x", "p.y", "p.vx", "p.vy"}),
      make("emt-rlc-fault-switching", "输电线路短路故障与 TRV 瞬态",
           "参照 IEEE C37.011 的电磁暂态故障切除与恢复电压（7 未知量）", "simulate", "0,0.08", 1600, "瞬态 EMT",
           {"line.i_L", "line.v_C", "line.E_in", "line.E_diss"}),
      make("emt-lvrt-converter-dae", "并网变流器低电压穿越 LVRT",
           "参照 IEC 61400-21：150 ms 电压跌落、d-q 矢量控制与直流母线 DAE", "simulate", "0,0.35", 1400,
           "瞬态 EMT", {"vsc.v_dc", "vsc.i_d", "vsc.i_q"}),
      make("hybrid-buck-switching-dae", "20kHz 高频 PWM Buck 开关 DAE",
           "40 个开关周期、80 次时钟切换事件的混合开关 DAE", "simulate", "0,0.002", 2000, "混合 DAE",
           {"buck.i_L", "buck.v_C"}),
      make("illcond-high-rx-feeder-steady", "高 R/X 病态配电网 IEEE 33 节点",
           "辐射状配电馈线全耦合潮流，R/X 最高 3.03（68 未知量）", "solve", "", 0, steady,
           {"grid.P_loss", "grid.Q_loss", "grid.V18", "grid.V33"}),
  };
}

}  // namespace

const std::vector<ExampleCase>& example_cases() {
  // Built on the first call and kept until the program exits, so returned references stay valid.
  // Initialization of a local static is thread-safe, and the vector is const afterwards, so
  // concurrent callers can read it without a lock.
  static const std::vector<ExampleCase> cases = build();
  return cases;
}

}  // namespace kivo_vantle
