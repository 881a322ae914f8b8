<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>movara-trend</name>
    <message>
        <source>温度 (℃)</source>
        <translation>Temperature (°C)</translation>
    </message>
    <message>
        <source>相对湿度 (%)</source>
        <translation>Relative humidity (%)</translation>
    </message>
    <message>
        <source>地址 %1</source>
        <translation>address %1</translation>
    </message>
    <message>
        <source>稳定</source>
        <translation>steady</translation>
    </message>
    <message>
        <source>参考值 %1 ℃</source>
        <translation>reference %1 °C</translation>
    </message>
    <message>
        <source>本地时间</source>
        <translation>local time</translation>
    </message>
    <message>
        <source>无读数</source>
        <translation>no readings</translation>
    </message>
    <message>
        <source> ℃</source>
        <translation> °C</translation>
    </message>
    <message>
        <source> %</source>
        <translation> %</translation>
    </message>
</context>
<context>
    <name>movara::trend::TrendWindow</name>
    <message>
        <source>导出</source>
        <translation>Export</translation>
    </message>
    <message>
        <source>导出 PNG…</source>
        <translation>Export PNG…</translation>
    </message>
    <message>
        <source>PNG 图片 (*.png)</source>
        <translation>PNG pictures (*.png)</translation>
    </message>
    <message>
        <source>导出 SVG…</source>
        <translation>Export SVG…</translation>
    </message>
    <message>
        <source>SVG 图片 (*.svg)</source>
        <translation>SVG pictures (*.svg)</translation>
    </message>
    <message>
        <source>导出 CSV…</source>
        <translation>Export CSV…</translation>
    </message>
    <message>
        <source>CSV 记录 (*.csv)</source>
        <translation>CSV logs (*.csv)</translation>
    </message>
    <message>
        <source>跟随最新</source>
        <translation>Follow latest</translation>
    </message>
    <message>
        <source>跟随最新读数</source>
        <translation>Following the latest readings</translation>
    </message>
    <message>
        <source>已缩放：双击回到最新读数</source>
        <translation>Zoomed: double click to follow the latest</translation>
    </message>
    <message>
        <source> · 跳过 %1 行错误，第一行：%2</source>
        <translation> · %1 bad line(s) skipped, the first: %2</translation>
    </message>
    <message>
        <source>无法写入 %1</source>
        <translation>Cannot write %1</translation>
    </message>
    <message>
        <source>无法写入 %1：%2</source>
        <translation>Cannot write %1: %2</translation>
    </message>
</context>
</TS>
