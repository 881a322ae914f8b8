<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>TForm1</name>
    <message>
        <source>通讯设置</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>串口号 </source>
        <translation>Port</translation>
    </message>
    <message>
        <source>波特率 </source>
        <translation>Baud</translation>
    </message>
    <message>
        <source> 校  验 </source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>     地址  </source>
        <translation>Address</translation>
    </message>
    <message>
        <source>查地址 </source>
        <translation>Find addr</translation>
    </message>
    <message>
        <source>连接</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>断开</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>数据</source>
        <translation>Data</translation>
    </message>
    <message>
        <source>   温 度     </source>
        <translation>Temperature</translation>
    </message>
    <message>
        <source>   湿 度   </source>
        <translation>Humidity</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>设置</source>
        <comment>the group of the device&apos;s settings</comment>
        <translation>Settings</translation>
    </message>
    <message>
        <source>      地址 </source>
        <translation>Address</translation>
    </message>
    <message>
        <source>温度校准  </source>
        <translation>Temp. cal.</translation>
    </message>
    <message>
        <source>湿度校准  </source>
        <translation>Hum. cal.</translation>
    </message>
    <message>
        <source>  版本号  </source>
        <translation>Version</translation>
    </message>
    <message>
        <source>设置</source>
        <comment>the button that writes the settings</comment>
        <translation>Write</translation>
    </message>
    <message>
        <source>调试</source>
        <translation>Debug</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>清除</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>端口状态：</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>模式：</source>
        <translation>Mode:</translation>
    </message>
    <message>
        <source>通讯状态：</source>
        <translation>Status:</translation>
    </message>
    <message>
        <source>%1：请将用户加入 %2 组</source>
        <translation>%1: add the user to the %2 group</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>打开端口错误,可能已被打开</source>
        <translation>Cannot open the port. It may be in use already.</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Closed</translation>
    </message>
    <message>
        <source>关闭端口错误</source>
        <translation>Cannot close the port.</translation>
    </message>
    <message>
        <source>读取中...</source>
        <translation>Reading...</translation>
    </message>
    <message>
        <source>设置中...</source>
        <translation>Writing...</translation>
    </message>
    <message>
        <source>接收超时</source>
        <translation>Reply timeout</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Device error</translation>
    </message>
    <message>
        <source>操作成功</source>
        <translation>Write OK</translation>
    </message>
    <message>
        <source>正常</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>无法打开 %1：%2</source>
        <translation>Cannot open %1: %2</translation>
    </message>
    <message>
        <source>连接中...</source>
        <translation>Opening</translation>
    </message>
</context>
</TS>
