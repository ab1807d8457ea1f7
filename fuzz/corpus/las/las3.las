~Version
 VERS.   3.0 : CWLS LOG ASCII STANDARD - VERSION 3.0
 WRAP.   NO  :
 DLM .   COMMA :
~Well
 STRT.M  1000.0 :
 STOP.M  1000.5 :
 STEP.M  0.5 :
 NULL.   -999.25 :
~Log_Definition
 DEPT.M  : DEPTH {F}
 GR  .GAPI : GAMMA RAY {F}
~Log_Data | Log_Definition
1000.0, 45.2
1000.5, 47.9
